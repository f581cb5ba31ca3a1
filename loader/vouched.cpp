/*
 * Decides whether the bytes of a plain file match a list found in a listed directory above it, and
 * keeps the lists read so far in the thread's rule state. vouch_lookup gathers the usable lists
 * through list_at; vouched_on_disk matches the file against them and hands out a stamp, which
 * vouch_holds tests later. A stamp pairs a slot with a reading number, so it dies when that slot
 * is read again or reused. vouched_request_begin has to run between requests, or vouch_holds would
 * go on trusting its last stat.
 */
#include "loader/vouched.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <vector>

#include "files/regular.h"
#include "loader/password.h"
#include "loader/refusal_log.h"
#include "loader/rule.h"

extern "C" {
#include "main/fopen_wrappers.h"
}

namespace zqvault {

// The lists one thread read, by path: a few slots (one per listed directory
// in use), the oldest replaced.
struct plain_lists {
    struct slot {
        std::string path;
        file_version version{};
        uint64_t fingerprint = 0;
        bool opened = false;
        plain_list list;
        uint64_t loaded = 0;   // which reading of the thread's this is
        uint64_t checked = 0;  // the request in which its file was last stated
    };
    static constexpr size_t size = 8;
    slot slots[size];
    // Moves on only when a slot is replaced, so a hit does not protect a slot from being the next
    // to go.
    size_t next = 0;
    // Only goes up, and is raised before use: the first reading is 1, which leaves 0 free to mean
    // no list.
    uint64_t readings = 0;
    // Starts above a new slot's `checked` of 0, so a new slot never passes as already checked.
    uint64_t request = 1;
};

namespace {

// True only if the file holds exactly `n` bytes: an early end, an error or one byte more fails.
// With `n` 0 the loop is skipped and the probe alone decides.
bool read_fully(int fd, std::vector<uint8_t> &out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    // Grown since it was sized: another version than the one stated.
    uint8_t more;
    ssize_t r;
    do {
        r = pread(fd, &more, 1, static_cast<off_t>(n));
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

plain_lists::slot &slot_for(const std::string &path) {
    rule_part &part = zq_state().rule;
    if (!part.lists) part.lists = new plain_lists();
    plain_lists &l = *part.lists;
    for (auto &s : l.slots)
        if (s.path == path) return s;
    plain_lists::slot &s = l.slots[l.next];
    l.next = (l.next + 1) % plain_lists::size;
    s = plain_lists::slot{};
    s.path = path;
    return s;
}

// The list at `path` as it is now, opened under the server's passwords;
// null with `why` when there is none or it does not open. `stamp` says
// which reading it is.
const plain_list *list_at(const std::string &path, vouch_failure &why, vouch_stamp &stamp) {
    zend_stat_t st{};
    // Any other stat failure, such as EACCES, goes on to the open below, which decides whether the
    // list is unusable rather than absent.
    if (php_sys_stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        why = vouch_failure::no_list;
        return nullptr;
    }
    const uint64_t fingerprint = server_passwords_fingerprint();
    plain_lists::slot &s = slot_for(path);
    plain_lists &all = *zq_state().rule.lists;
    stamp.slot = static_cast<uint32_t>(&s - all.slots);
    s.checked = all.request;
    // A zero inode marks a slot whose file was never read in full; without that test two zeroed
    // versions would compare equal. A list that was read but did not open keeps its version, so it
    // is answered here as unusable without another reading or log line.
    if (s.fingerprint == fingerprint && s.version == file_version::of(st) && s.version.ino) {
        stamp.loaded = s.loaded;
        why = s.opened ? vouch_failure::none : vouch_failure::list_unusable;
        return s.opened ? &s.list : nullptr;
    }
    // The slot is emptied before anything can fail, so no early return leaves old entries in use.
    // The new reading number ends every stamp of the previous one, even if this reading fails.
    s.opened = false;
    s.list.clear();
    s.fingerprint = fingerprint;
    s.version = file_version{};
    s.loaded = stamp.loaded = ++all.readings;
    why = vouch_failure::list_unusable;
    const char *problem = nullptr;
    const regular_open opened = open_regular_file(AT_FDCWD, path.c_str(), O_RDONLY);
    const int fd = opened.fd;
    const zend_stat_t &now = opened.st;
    std::vector<uint8_t> bytes;
    if (opened.refusal == regular_refusal::cannot_open) {
        problem = strerror(opened.error);
    } else if (fd < 0) {
        problem = "not a regular file";
    } else if (static_cast<uint64_t>(now.st_size) > plain_list_max_size) {
        problem = decrypt_failure_text(decrypt_failure::over_limit);
    } else if (!read_fully(fd, bytes, static_cast<size_t>(now.st_size))) {
        problem = "changed while it was read";
    }
    if (fd >= 0) close(fd);
    if (!problem) {
        // Taken from the file as opened, not from the stat above, since the path may have been
        // replaced in between. It is set only after a full read, so a failed read is tried again
        // at the next call.
        s.version = file_version::of(now);
        decrypt_failure failure = decrypt_failure::none;
        s.opened = open_plain_list_server(bytes.data(), bytes.size(), s.list, &failure);
        if (!s.opened) problem = decrypt_failure_text(failure);
    }
    if (problem) {
        log_refusal("cannot use", path.c_str(), problem);
        return nullptr;
    }
    why = vouch_failure::none;
    return &s.list;
}

}  // namespace

vouch_lookup::vouch_lookup(const std::string &real) {
    for (list_home &h : list_homes(real)) {
        vouch_failure w = vouch_failure::none;
        vouch_stamp stamp;
        if (const plain_list *l = list_at(h.list, w, stamp)) {
            // The three vectors grow together, so an index that vouch_for reports also finds the
            // right stamp.
            rels_.push_back(std::move(h.rel));
            stamps_.push_back(stamp);
            lists_.push_back({l, nullptr, 0});
        } else if (w == vouch_failure::list_unusable) {
            // Sticks whatever the order: one unusable list among absent ones still gives
            // list_unusable, not no_list.
            why_ = vouch_failure::list_unusable;
        }
    }
    // The paths are taken once the vector holding them has stopped growing.
    for (size_t i = 0; i < lists_.size(); i++) {
        // A short string may keep its characters inside the object, so a pointer taken before a
        // reallocation would dangle.
        lists_[i].path = rels_[i].data();
        lists_[i].path_length = rels_[i].size();
    }
}

// The result points into this object and must not outlive it.
plain_lookup vouch_lookup::lookup() const { return {lists_.data(), lists_.size(), why_}; }

int vouched_on_disk(const char *real, const zend_stat_t &st, vouch_stamp &stamp) {
    const vouch_lookup lists(real);
    // No list to look in: nothing of the file needs reading.
    if (!lists.lookup().count) return 0;
    // The 0 keeps PHP from raising a warning; the refusal shows only as -1.
    if (php_check_open_basedir_ex(real, 0) != 0) return -1;
    if (static_cast<uint64_t>(st.st_size) > plain_list_max_size) return -1;
    const regular_open opened = open_regular_file(AT_FDCWD, real, O_RDONLY);
    if (opened.fd < 0) return -1;
    const int fd = opened.fd;
    std::vector<uint8_t> bytes;
    // The file opened must be the version the caller stated, or the verdict would be remembered
    // for other bytes.
    const bool same = file_version::of(opened.st) == file_version::of(st) &&
                      read_fully(fd, bytes, static_cast<size_t>(st.st_size));
    close(fd);
    if (!same) return -1;
    size_t which = 0;
    if (vouch_for(lists.lookup(), bytes.data(), bytes.size(), &which) != vouch_failure::none) return 0;
    stamp = lists.stamp(which);
    return 1;
}

bool vouch_holds(const vouch_stamp &stamp, uint64_t fingerprint) {
    plain_lists *all = zq_state().rule.lists;
    if (!all || !stamp.loaded || stamp.slot >= plain_lists::size) return false;
    plain_lists::slot &s = all->slots[stamp.slot];
    // If a list was reading 3 and its slot has since been filled by reading 4, a stamp with 3
    // fails here, whichever path the slot now holds.
    if (s.loaded != stamp.loaded || !s.opened || s.fingerprint != fingerprint) return false;
    if (s.checked == all->request) return true;
    zend_stat_t st{};
    // Nothing is read again here: a changed or missing list just ends the verdict, and `checked`
    // stays behind so that the next call stats again.
    if (php_sys_stat(s.path.c_str(), &st) != 0 || !(file_version::of(st) == s.version)) return false;
    s.checked = all->request;
    return true;
}

void vouched_request_begin(rule_part &part) noexcept {
    // Raising the one counter makes every slot's `checked` stale at once. With no lists yet there
    // is nothing to expire.
    if (part.lists) part.lists->request++;
}

void vouched_release(rule_part &part) noexcept {
    delete part.lists;
    // The null lets slot_for build a new set later and makes vouch_holds refuse older stamps until
    // then.
    part.lists = nullptr;
}

}  // namespace zqvault
