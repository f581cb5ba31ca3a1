// The zqarc:// stream wrapper as module/ sees it: the wrapper to register,
// and the calling thread's mount that the script functions replace and read.
//
// The wrapper keeps no state: every call looks at the calling thread's mount
// at that moment. An opened entry or directory stream is a snapshot that does
// not refer to the archive afterwards, so it outlives unmount and remount.
#pragma once

#include "glue/compat.h"
#include "glue/state.h"

extern const php_stream_wrapper zqarc_wrapper;

namespace zqvault {

// The calling thread's mounted archive, or null.
zqarc_archive *mounted_archive();

// Makes `a` (null: none) the calling thread's mount; the one before it is
// closed.
void replace_mount(zqarc_archive *a);

// The wrapper's part of the per-thread record (glue/state.h's mount_part):
// replaced only by zqarc_mount and zqarc_unmount (replace_mount), and the
// mount closed at release.
void wrapper_release(mount_part &part) noexcept;

}  // namespace zqvault
