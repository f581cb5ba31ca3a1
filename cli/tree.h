// A source tree walked by descriptor, and the only way back into it: what
// the commands read from a tree is inside the tree as it was walked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli/beneath.h"
#include "files/identity.h"
#include "files/path_text.h"

namespace zqvault::cli {

struct tree_entry {
    enum kind_t { directory, file, symlink, other };
    std::string rel;  // relative to the root, "/"-separated, no leading "./"
    kind_t kind;
    struct stat st;   // lstat of the entry
    size_t dir = 0;   // the walked directory that holds it (source_tree::dir_fd); 0 the root
    size_t self = 0;  // a directory's own index there
};

// A directory tree as one walk found it, and the only way back into it.
//
// The tree may belong to someone else, who can change it while the run goes
// on: swap a directory for a link to a place only root may read, or a file
// for another. So the walk goes by descriptor (openat with O_NOFOLLOW, never
// through a link) and records the device and inode of every directory it
// entered. A directory whose descriptor the walk kept (dir_fd) is used
// through that descriptor, never looked up by name again; any other goes
// down from the root's descriptor again, one component at a time without
// following links, and each directory on the way must be the one the walk
// recorded. A file opened in either must then be the file the walk saw
// (read_regular_at with its stat). What is read is always inside the tree
// as it was walked, whatever happens to it meanwhile.
class source_tree {
public:
    source_tree() = default;
    ~source_tree();
    source_tree(const source_tree &) = delete;
    source_tree &operator=(const source_tree &) = delete;

    // Opens `root` (its own path is the user's choice and may go through
    // links) and walks everything below it: parents before children,
    // siblings in byte order of their names, so runs are reproducible.
    // Links are reported, never followed. False, reported, when the root
    // cannot be opened as a directory; an entry below that cannot be read or
    // that changes while it is walked is reported, counted in `errors`, and
    // the walk goes on. Directories stay open as the walk entered them, for
    // dir_fd(), while the walk holds no more than `keep` descriptors (those
    // on its way down included); the others are closed once listed.
    bool open(const std::string &root, int &errors, size_t keep = 0);

    const std::string &root() const { return root_; }
    int root_fd() const { return root_fd_; }
    const std::vector<tree_entry> &entries() const { return entries_; }
    // The path of an entry as the user knows it, for messages.
    std::string shown(const std::string &rel) const;

    // Opens the walked directory `rel` ("" for the root): a new descriptor,
    // or -1 with `why` set when a directory on the way is now a link, not a
    // directory, or another directory than the walk found.
    int open_dir(const std::string &rel, std::string &why) const;

    // The walked directory of index `dir` (tree_entry::dir and ::self):
    // the descriptor the walk kept, which stays the tree's; or, when it kept
    // none, one opened as open_dir() does and handed to `opened`. -1 with
    // `why` set. Safe from several threads at once.
    int dir_fd(size_t dir, fd_guard &opened, std::string &why) const;
    // The path of a walked directory below the root ("" the root).
    const std::string &dir_rel(size_t dir) const { return walked_[dir].rel; }
    size_t dir_count() const { return walked_.size(); }

    // The target of the link at `rel`, which must still be the link the
    // walk saw (`seen`).
    bool read_link(const std::string &rel, const struct stat &seen, std::string &target, std::string &why) const;
    // The same for the link `leaf` of the walked directory `dir`.
    bool read_link(size_t dir, const std::string &leaf, const struct stat &seen, std::string &target,
                   std::string &why) const;

    // Where a link in the tree leads, resolved inside the tree by
    // descriptor: every component, and every link met on the way, is looked
    // up below the walked directories, never outside them. A target that
    // leaves the tree (absolute outside the root's real path, or ".." above
    // the root) is `outside` and nothing of it is looked at.
    struct link_end {
        enum kind_t { file, directory, dangling, loop, outside, error } kind = error;
        std::string target;  // the link's own text
        std::string parent;  // file: its directory, relative to the root
        std::string leaf;    // file: its name there
        struct stat st{};    // file: lstat of what it names (regular or not)
        std::string why;     // error
        // A link whose own text is absolute and names a place inside the
        // tree: that text made relative to the link's directory, which
        // names the same place in a copy of the tree elsewhere ("" for any
        // other link).
        std::string relative;
    };
    link_end resolve_link(const tree_entry &link) const;

private:
    struct walked_dir {
        std::string rel;
        file_identity id;
        int fd = -1;  // kept by the walk (the root's is root_fd_), or -1
    };
    void walk_dir(int dir_fd, size_t dir, std::vector<char> &listing, int &errors);
    int step_into(int dir_fd, const std::string &name, const std::string &rel, std::string &why) const;
    static bool link_in(int dir_fd, const std::string &leaf, const struct stat &seen, std::string &target,
                        std::string &why);

    std::string root_;
    std::vector<std::string> real_root_;  // the root's real path, by component
    int root_fd_ = -1;
    std::vector<tree_entry> entries_;
    std::vector<walked_dir> walked_;      // every directory met, [0] the root
    std::map<std::string, size_t> dirs_;  // rel -> index in walked_
    size_t keep_ = 0;                     // descriptors the walk may hold, on its way down and kept
    size_t held_ = 0;                     // held now, the root's not counted
    std::vector<size_t> kept_;            // walked_ indices whose descriptor is kept
};

}  // namespace zqvault::cli
