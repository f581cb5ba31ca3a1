// The scanner of freed blocks (freed_scan.cpp) as a test program that links
// it sees it.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>

extern "C" {
// Starts looking for these bytes (at most 255; 0 stops looking) in every
// block freed from now on, and counts hits from zero.
void freed_scan_arm(const void *bytes, size_t n);
// Freed blocks that held the marker since it was armed.
unsigned long freed_scan_hits();
}

// Freed blocks that held `marker` (a C string) while `op` ran; the scanner
// is stopped again afterwards. Whatever op gives its caller it wipes
// itself, as every caller of the core does with plaintext.
inline unsigned long freed_hits_during(const char *marker, const std::function<void()> &op) {
    freed_scan_arm(marker, std::strlen(marker));
    op();
    const unsigned long hits = freed_scan_hits();
    freed_scan_arm(nullptr, 0);
    return hits;
}

// One operation of a table of cases, named for its failure message.
struct freed_case {
    const char *what;
    std::function<void()> op;
};
