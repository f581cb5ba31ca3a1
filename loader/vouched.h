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
#include <vector>

#include "codec/plain_list.h"
#include "codec/rule_verdict.h"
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

// The lists that may vouch for the file at real path `real` (what the
// descriptor has open), read or taken from the thread's memo, for the
// rule's verdict (codec/rule_verdict.h); each with the stamp of its
// reading. A list that does not open is logged here, once per reading.
class vouch_lookup {
public:
    explicit vouch_lookup(const std::string &real);
    plain_lookup lookup() const;
    vouch_stamp stamp(size_t i) const { return stamps_[i]; }

private:
    std::vector<std::string> rels_;
    std::vector<vouch_stamp> stamps_;
    std::vector<vouching_list> lists_;
    vouch_failure why_ = vouch_failure::no_list;
};

// Whether the file on disk at a real path, as stat() found it, is vouched
// for, for the gate in front of opcache, which compiles nothing itself: 1 it is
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
void vouched_request_begin(rule_part &part) noexcept;

void vouched_release(rule_part &part) noexcept;

}  // namespace zqvault
