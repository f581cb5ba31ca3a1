#include "wrapper/wrapper.h"

#include <cstring>

#include "archive/archive.h"
#include "module/budget.h"
#include "module/state.h"

extern "C" {
#include "main/php_memory_streams.h"
}

namespace zqvault {

namespace {

bool has_prefix(const char *url) { return strncmp(url, url_prefix, url_prefix_len) == 0; }

// Some live name continues the inner path with a "/".
bool is_directory_prefix(const zqarc_entry *e, const char *inner, size_t len) {
    return e->name.size() > len && memcmp(e->name.data(), inner, len) == 0 && e->name[len] == '/';
}

}  // namespace

php_stream *wrapper_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                         zend_string **opened_path, php_stream_context * STREAMS_DC) {
    if (opened_path) *opened_path = nullptr;
    if (mode[0] != 'r') {
        php_stream_wrapper_log_error(wrapper, options,
                                     "zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive");
        return nullptr;
    }
    if (!has_prefix(path)) return nullptr;
    zqarc_archive *a = zq_state().mounted_archive;
    if (!a) {
        php_stream_wrapper_log_error(wrapper, options, "zqarc stream: no archive mounted (call zqarc_mount() first)");
        return nullptr;
    }
    const char *inner = path + url_prefix_len;
    output_limit budget = request_budget(engine_string_overhead);
    zend_string *contents = nullptr;
    bool bailed = false;
    {
        byte_buffer plain = archive_read(a, inner, &budget);
        if (plain) contents = engine_string_guarded(plain, bailed);
        plain.wipe();
    }
    if (bailed) zend_bailout();
    if (budget.exceeded) exceed_budget();
    if (!contents) {
        php_stream_wrapper_log_error(wrapper, options,
                                     "zqarc stream: '%s' not found in the mounted archive, or authentication failed",
                                     inner);
        return nullptr;
    }
    php_stream *stream = php_stream_memory_open(TEMP_STREAM_READONLY, contents);
    zend_string_release(contents);
    return stream;
}

int wrapper_url_stat(php_stream_wrapper *, const char *url, int flags, php_stream_statbuf *ssb,
                     php_stream_context *) {
    if (!has_prefix(url)) return -1;
    const zqarc_archive *a = zq_state().mounted_archive;
    if (!a) {
        if (!(flags & PHP_STREAM_URL_STAT_QUIET))
            php_error_docref(nullptr, E_WARNING, "zqarc stat: no archive mounted (call zqarc_mount() first)");
        return -1;
    }
    const char *inner = url + url_prefix_len;
    const size_t len = strlen(inner);
    if (const zqarc_entry *e = archive_find_entry(a, std::string_view(inner, len))) {
        memset(ssb, 0, sizeof(*ssb));
        ssb->sb.st_mode = 0x8124;  // regular file, 0444
        ssb->sb.st_nlink = 1;
        ssb->sb.st_size = static_cast<zend_off_t>(e->size);
        ssb->sb.st_atime = ssb->sb.st_mtime = ssb->sb.st_ctime = static_cast<time_t>(e->mtime);
        return 0;
    }
    bool dir = len == 0;
    for (const zqarc_entry *e = archive_first_entry(a); e && !dir; e = e->next)
        dir = !(e->flags & entry_deleted) && is_directory_prefix(e, inner, len);
    if (!dir) return -1;
    memset(ssb, 0, sizeof(*ssb));
    ssb->sb.st_mode = 0x416D;  // directory, 0555
    ssb->sb.st_nlink = 2;
    return 0;
}

}  // namespace zqvault

const php_stream_wrapper_ops zqarc_wrapper_ops = {
    zqvault::wrapper_open,
    nullptr,
    nullptr,
    zqvault::wrapper_url_stat,
    zqvault::wrapper_dir_open,
    "zqarc",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const php_stream_wrapper zqarc_wrapper = {&zqarc_wrapper_ops, nullptr, 0};
