# The user's side of a race (tests/hostile/lib.sh): follows root's trace
# until the call that marks the start, lets SKIP more calls pass, then swaps
# the directory DIR (moved to DIR.moved) for a link to TARGET. strace writes
# a call's line when it returns, before the delay: the swap lands after that
# call, before the next one or so. Prints where it swapped, or "not swapped"
# once DONE exists.
#
#   swap.py TRACE SKIP DIR TARGET DONE START KIND
#
# START is the quoted path whose first call marks the start; KIND "any"
# takes any call on it, "opened-dir" only a successful open as a directory.
import os, sys, time

trace, skip, swapped_dir, target, done = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
start_path, kind = ('"' + sys.argv[6] + '"').encode(), sys.argv[7]


def starts(line):
    if start_path not in line:
        return False
    return kind == "any" or (b"O_DIRECTORY" in line and b"= -1" not in line)


seen, start, last = 0, None, ""
with open(trace, "rb") as f:
    buf = b""
    while True:
        chunk = f.read()
        if not chunk:
            if os.path.exists(done):
                print("not swapped")
                break
            time.sleep(0.0002)
            continue
        buf += chunk
        *lines, buf = buf.split(b"\n")
        swapped = False
        for line in lines:
            seen += 1
            if start is None and starts(line):
                start = seen
            if start is not None and seen >= start + skip:
                os.rename(swapped_dir, swapped_dir + ".moved")
                os.symlink(target, swapped_dir)
                last = line.decode(errors="replace")
                swapped = True
                break
        if swapped:
            print("swapped after: " + last.split(" ", 1)[-1][:100])
            break
