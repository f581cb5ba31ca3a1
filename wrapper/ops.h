// The wrapper's operations as the engine's stream layer calls them, shared
// between wrapper/*.cpp only: the read-only zqarc:// operation tables over
// the calling thread's mount (entries opened as memory streams, stat from the
// in-memory index, sorted directory listings of the names' "/"-separated
// prefixes).
//
// Messages go through php_stream_wrapper_log_error: raised at once when the
// caller asked for REPORT_ERRORS, otherwise queued for the engine's own
// "Failed to open stream" warning.
#pragma once

#include "glue/compat.h"
#include "wrapper/wrapper.h"

extern const php_stream_wrapper_ops zqarc_wrapper_ops;
extern const php_stream_ops zqarc_dir_ops;

namespace zqvault {

constexpr char url_prefix[] = "zqarc://";
constexpr size_t url_prefix_len = sizeof(url_prefix) - 1;

php_stream *wrapper_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                         zend_string **opened_path, php_stream_context *context STREAMS_DC);
int wrapper_url_stat(php_stream_wrapper *wrapper, const char *url, int flags, php_stream_statbuf *ssb,
                     php_stream_context *context);
php_stream *wrapper_dir_open(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                             zend_string **opened_path, php_stream_context *context STREAMS_DC);

// Sort order of directory listings: bytes as unsigned values, a prefix first.
int dir_name_compare(Bucket *a, Bucket *b);

}  // namespace zqvault
