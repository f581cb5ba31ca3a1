#include "wrapper/wrapper.h"

#include <cstring>

#include "archive/archive.h"
#include "glue/boundary.h"
#include "glue/engine_string.h"
#include "wrapper/ops.h"
#include "wrapper/paths.h"

extern "C" {
#include "main/php_memory_streams.h"
}

namespace zqvault {

namespace {

bool has_prefix(const char *url) { return strncmp(url, url_prefix, url_prefix_len) == 0; }

// The name the engine keeps for an opened entry (its __FILE__, and what
// include_once compares): one spelling per entry, whichever path opened it,
// so that two spellings of one entry are one file and two entries are never
// one (see opened_name_is_below_dot for when "./" goes in front).
zend_string *opened_name(const zqarc_entry *e) {
    return opened_name_is_below_dot(e->name)
               ? zend_string_concat3(url_prefix, url_prefix_len, "./", 2, e->name.data(), e->name.size())
               : zend_string_concat2(url_prefix, url_prefix_len, e->name.data(), e->name.size());
}

}  // namespace

php_stream *wrapper_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                         zend_string **opened_path, php_stream_context * STREAMS_DC) {
    // Cleared before the first check, so every failing return leaves it null.
    if (opened_path) *opened_path = nullptr;
    if (mode[0] != 'r') {
        php_stream_wrapper_log_error(wrapper, options,
                                     "zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive");
        return nullptr;
    }
    if (!has_prefix(path)) return nullptr;
    zqarc_archive *a = mounted_archive();
    if (!a) {
        php_stream_wrapper_log_error(wrapper, options, "zqarc stream: no archive mounted (call zqarc_mount() first)");
        return nullptr;
    }
    const char *inner = path + url_prefix_len;
    const zqarc_entry *entry = entry_to_open(a, inner);
    // Stays none unless the read sets it, which is how the message below tells a missing entry
    // from one that failed to read.
    archive_error why = archive_error::none;
    zend_string *contents =
        entry ? engine_string_from([&](output_limit *budget) { return archive_read(a, entry->name, budget, &why); })
              : nullptr;
    if (!contents) {
        // An entry that is there but does not read says what the store met.
        const bool read_failed = entry && why != archive_error::none;
        php_stream_wrapper_log_error(wrapper, options,
                                     "zqarc stream: '%s' not found in the mounted archive, or authentication failed%s%s%s",
                                     inner, read_failed ? " (" : "", read_failed ? archive_error_text(why) : "",
                                     read_failed ? ")" : "");
        return nullptr;
    }
    php_stream *stream = php_stream_memory_open(TEMP_STREAM_READONLY, contents);
    // The memory stream holds its own reference to the contents, so this one has to be dropped
    // whether or not the stream was made.
    zend_string_release(contents);
    if (stream && opened_path) *opened_path = opened_name(entry);
    return stream;
}

int wrapper_url_stat(php_stream_wrapper *, const char *url, int flags, php_stream_statbuf *ssb,
                     php_stream_context *) {
    if (!has_prefix(url)) return -1;
    const zqarc_archive *a = mounted_archive();
    if (!a) {
        // Checks such as file_exists() pass the quiet flag and expect a plain failure without a
        // warning.
        if (!(flags & PHP_STREAM_URL_STAT_QUIET))
            php_error_docref(nullptr, E_WARNING, "zqarc stat: no archive mounted (call zqarc_mount() first)");
        return -1;
    }
    const zqarc_entry *e = nullptr;
    const path_kind kind = lookup_path(a, url + url_prefix_len, &e);
    if (kind == path_kind::file) {
        memset(ssb, 0, sizeof(*ssb));
        // 0x8000 is the regular file type and 0x124 is octal 0444.
        ssb->sb.st_mode = 0x8124;  // regular file, 0444
        ssb->sb.st_nlink = 1;
        ssb->sb.st_size = static_cast<zend_off_t>(e->size);
        ssb->sb.st_atime = ssb->sb.st_mtime = ssb->sb.st_ctime = static_cast<time_t>(e->mtime);
        return 0;
    }
    if (kind != path_kind::directory) return -1;
    memset(ssb, 0, sizeof(*ssb));
    ssb->sb.st_mode = 0x416D;  // directory, 0555
    ssb->sb.st_nlink = 2;
    return 0;
}

zqarc_archive *mounted_archive() { return zq_state().mount.archive; }

void replace_mount(zqarc_archive *a) {
    mount_part &part = zq_state().mount;
    // The old mount is closed before the new one is stored, so `a` must not be the archive already
    // mounted.
    archive_close(part.archive);
    part.archive = a;
}

void wrapper_release(mount_part &part) noexcept {
    archive_close(part.archive);
    // Nulled so that a second release does not close the same archive again.
    part.archive = nullptr;
}

}  // namespace zqvault

// Filled by position: opener, closer, stream stat, url stat, directory opener, label, then unlink,
// rename, mkdir, rmdir and metadata. The engine refuses an operation whose slot is null.
const php_stream_wrapper_ops zqarc_wrapper_ops = {
    ZQ_ENTRY(zqvault::wrapper_open),
    nullptr,
    nullptr,
    ZQ_ENTRY(zqvault::wrapper_url_stat),
    ZQ_ENTRY(zqvault::wrapper_dir_open),
    "zqarc",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The final 0 is is_url: the wrapper counts as local, so allow_url_fopen and allow_url_include do
// not restrict it.
const php_stream_wrapper zqarc_wrapper = {&zqarc_wrapper_ops, nullptr, 0};
