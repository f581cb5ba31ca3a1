// The read-only zqarc:// stream wrapper over the calling thread's mounted
// archive: opening entries as memory streams, stat from the in-memory index,
// and sorted directory listings of the names' "/"-separated prefixes.
//
// The wrapper keeps no state: every call looks at the calling thread's mount
// at that moment. An opened entry or directory stream is a snapshot that does
// not refer to the archive afterwards, so it outlives unmount and remount.
// Messages go through php_stream_wrapper_log_error: raised at once when the
// caller asked for REPORT_ERRORS, otherwise queued for the engine's own
// "Failed to open stream" warning.
#pragma once

#include "glue/compat.h"
#include "glue/state.h"

extern const php_stream_wrapper_ops zqarc_wrapper_ops;
extern const php_stream_ops zqarc_dir_ops;
extern const php_stream_wrapper zqarc_wrapper;

namespace zqvault {

constexpr char url_prefix[] = "zqarc://";
constexpr size_t url_prefix_len = sizeof(url_prefix) - 1;

php_stream *wrapper_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                         zend_string **opened_path, php_stream_context *context STREAMS_DC);
int wrapper_url_stat(php_stream_wrapper *wrapper, const char *url, int flags, php_stream_statbuf *ssb,
                     php_stream_context *context);
php_stream *wrapper_dir_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                             zend_string **opened_path, php_stream_context *context STREAMS_DC);

// The calling thread's mounted archive, or null.
zqarc_archive *mounted_archive();

// Makes `a` (null: none) the calling thread's mount; the one before it is
// closed.
void replace_mount(zqarc_archive *a);

// The wrapper's part of the per-thread record: the mount is closed.
void wrapper_release(mount_part &part) noexcept;

// Sort order of directory listings: bytes as unsigned values, a prefix first.
int dir_name_compare(Bucket *a, Bucket *b);

}  // namespace zqvault
