// The scanner of freed blocks (freed_scan.cpp) as a test program that links
// it sees it.
#pragma once

#include <cstddef>

extern "C" {
// Starts looking for these bytes (at most 255; 0 stops looking) in every
// block freed from now on, and counts hits from zero.
void freed_scan_arm(const void *bytes, size_t n);
// Freed blocks that held the marker since it was armed.
unsigned long freed_scan_hits();
}
