// Plain files the build vouches for, under zqvault.require_encrypted: a file
// that is no encrypted file runs when the list of plain files
// (codec/plain_list.h) at the root of a listed directory it lies in opens
// under the server's passwords and names its path there with the SHA-256 of
// the very bytes about to be compiled.
//
// Each thread keeps the lists it read by path, each as the version of the
// list file it was read from (device, inode, size, modification and change
// times) and the server's passwords it was opened under, so a list costs one
// stat() per file judged and is read and opened again only when it changes;
// a verdict the gate remembers for a file holds while its list does
// (vouch_holds). A
// list that does not open vouches for nothing, and says so in the log once
// (zqvault: cannot use "PATH": REASON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/plain_list.h"
#include "glue/compat.h"
#include "glue/state.h"

namespace zqvault {

// Which reading of which list vouched for a file: what a verdict remembered
// for the file holds only while that list stays as it was read. `loaded` 0
// is no list (an encrypted file's verdict).
struct vouch_stamp {
    uint32_t slot = 0;
    uint64_t loaded = 0;
};

// Whether the bytes about to be compiled, read from the file at real path
// `real` (what the descriptor has open), are vouched for: none when they
// are (with `stamp` set when given), else the reason.
vouch_failure vouched_bytes(const std::string &real, const uint8_t *bytes, size_t len, vouch_stamp *stamp = nullptr);

// The same for the file on disk at a real path, as stat() found it, for
// the gate in front of opcache, which compiles nothing itself: 1 it is
// vouched for (`stamp` set), 0 it is not, -1 it could not be told (it
// changed or went away meanwhile, or open_basedir keeps it from being read).
int vouched_on_disk(const char *real, const zend_stat_t &st, vouch_stamp &stamp);

// Whether the list of a stamp is still the one read then, under the same
// passwords (`fingerprint`, the server's now). Its file is looked at once
// per request (one stat()): on the
// path of a cached script a vouched file then costs what an encrypted one
// does, and a list replaced while a request runs counts from the thread's
// next request on for the files it already judged.
bool vouch_holds(const vouch_stamp &stamp, uint64_t fingerprint);

// A new request on the thread.
void vouched_request_begin(require_part &part) noexcept;

void vouched_release(require_part &part) noexcept;

}  // namespace zqvault
