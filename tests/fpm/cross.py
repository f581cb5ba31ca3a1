#!/usr/bin/env python3
"""Asks one pool for the other pool's AES pages, concurrently.

Each port serves the other pool's AES tree under /cross through its own
pool, whose password is not the one those files were encrypted with. A
response passes when it is either

- status 200 and exactly the stored (encrypted) file: the loader handed the
  bytes to the engine as stored, and the page has no opening tag; or
- any other status with no plaintext in it: the loader refused the file;

and, either way, it holds no secret and none of the markers: strings of the
plain sources and of the pages they render. Prints a JSON summary on stdout
and failures (secrets redacted) on stderr; exit status 1 if anything failed.
"""
import argparse
import http.client
import json
import os
import sys
import threading


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--stored", required=True, help="the other pool's AES tree, as served under /cross")
    p.add_argument("--plain", required=True, help="the plain sources of the app")
    p.add_argument("--refs", required=True, help="the pages the plain sources render")
    p.add_argument("--secrets", required=True)
    p.add_argument("--requests", type=int, required=True)
    p.add_argument("--concurrency", type=int, default=8)
    p.add_argument("--pages", type=int, default=8)
    return p.parse_args()


def markers(plain, refs):
    """Byte strings that only the plaintext of the cross pages can give."""
    with open(os.path.join(plain, "page.php"), "rb") as f:
        src = f.read()
    found = [b"declare(strict_types=1)", b"zq_render_catalog", b"ob_get_clean"]
    if not all(m in src for m in found):
        raise SystemExit("cross.py: the markers are no longer in page.php")
    found.append(b"checksum ")
    for name in os.listdir(refs):
        if name.startswith("page-"):
            with open(os.path.join(refs, name), "rb") as f:
                found.append(f.read().split(b"\n", 1)[0])  # "Catalogue N (M items)"
    return found


def main():
    a = parse_args()
    with open(a.secrets, "rb") as f:
        secrets = [s for s in f.read().split(b"\n") if s]
    marks = markers(a.plain, a.refs)
    with open(os.path.join(a.stored, "page.php"), "rb") as f:
        stored = f.read()
    if any(m in stored for m in marks):
        raise SystemExit("cross.py: the stored page holds a marker; it cannot show a leak")

    lock = threading.Lock()
    counts = {"requests": 0, "passed_through": 0, "refused": 0, "failed": 0}
    failures = []

    def fail(url, why):
        counts["failed"] += 1
        if len(failures) < 10:
            failures.append(f"{url}: {why}")

    def worker(k):
        for i in range(k, a.requests, a.concurrency):
            url = f"/cross/page.php?n={i % a.pages}"
            conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
            try:
                conn.request("GET", url, headers={"Connection": "close"})
                resp = conn.getresponse()
                status, body = resp.status, resp.read()
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    counts["requests"] += 1
                    fail(url, f"connection error: {e.__class__.__name__}")
                continue
            finally:
                conn.close()
            with lock:
                counts["requests"] += 1
                if any(s in body for s in secrets):
                    fail(url, "a secret appears in the body")
                elif any(m in body for m in marks):
                    fail(url, f"plaintext in the body (status {status})")
                elif status == 200 and body == stored:
                    counts["passed_through"] += 1
                elif status == 200:
                    fail(url, f"status 200 but not the stored file ({len(body)} bytes)")
                else:
                    counts["refused"] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(a.concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(counts))
    for f in failures:
        print("cross.py: " + f, file=sys.stderr)
    return 1 if counts["failed"] or counts["requests"] != a.requests else 0


if __name__ == "__main__":
    sys.exit(main())
