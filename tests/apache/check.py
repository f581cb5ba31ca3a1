#!/usr/bin/env python3
"""Concurrent client of the load-test server that verifies every body it gets.

Worker threads, spread over a few processes, fetch pages from a mix fixed
by the seed, one connection per request (the server keeps none alive): the
include page and the archive page of the plain, scramble and AES trees, the
shared-archive page, the AES tree with the password taken away, and
phpinfo(). A body passes when

- the status is 200 and the body does not contain either secret;
- a PHP page ends with "checksum <sha1 of the rest>", and its lines, apart
  from the variable "~ " lines, are those of the reference made by the
  command-line engine from the plain source;
- a variable line has the expected form, and no (slot, counter) pair is seen
  twice: each thread's archive is written only by its own thread, so a repeat
  means a lost or doubled write;
- a page of the password-less tree is refused: status 500 and an empty body
  (the loader's error goes to the log, never a byte of the file to the
  client);
- phpinfo() says the password is set and hidden.

Before any request the archive references are checked against the digests
of the files the archive was made from, so that a fault of the module's
reading cannot hide in the references themselves.

Prints a JSON summary on stdout; failures (secrets redacted) on stderr.
Exit status 1 if anything failed.
"""
import argparse
import hashlib
import http.client
import json
import multiprocessing
import os
import random
import re
import sys
import threading

VARIABLE = re.compile(rb"^~ slot (\d{3}) (count|seq) (\d{7})$")
CHECKSUM = re.compile(rb"checksum ([0-9a-f]{40})\n\Z")
VARIANTS = ("plain", "scramble", "aes")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--refs", required=True, help="directory of KIND-N.txt references")
    p.add_argument("--www", required=True, help="document root of the server")
    p.add_argument("--assets", required=True, help="the files the archive was made from")
    p.add_argument("--secrets", required=True, help="file with one secret per line")
    p.add_argument("--requests", type=int, required=True)
    p.add_argument("--concurrency", type=int, required=True)
    p.add_argument("--pages", type=int, default=8, help="page numbers 0..N-1")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--skip", action="append", default=[], help="leave this kind of page out of the mix")
    return p.parse_args()


class Checker:
    def __init__(self, args):
        self.args = args
        with open(args.secrets, "rb") as f:
            self.secrets = [s for s in f.read().split(b"\n") if s]
        if not self.secrets:
            raise SystemExit("check.py: no secrets given")
        self.refs = {}
        for name in os.listdir(args.refs):
            kind, n = name[:-4].rsplit("-", 1)
            with open(os.path.join(args.refs, name), "rb") as f:
                self.refs[(kind, int(n))] = f.read()
        self.lock = threading.Lock()
        self.failures = []
        self.failed = 0
        self.verified = 0
        self.kinds = {}
        self.pairs = {"count": set(), "seq": set()}
        self.repeats = 0
        self.plan = self.make_plan()

    def make_plan(self):
        rng = random.Random(self.args.seed)
        kinds = ["page"] * 45 + ["archive"] * 42 + ["shared"] * 5 + ["nopw"] * 5 + ["info"] * 3
        kinds = [k for k in kinds if k not in self.args.skip]
        plan = []
        for _ in range(self.args.requests):
            kind = rng.choice(kinds)
            variant = rng.choice(VARIANTS)
            n = rng.randrange(self.args.pages)
            if kind == "nopw":
                plan.append((kind, f"/nopw/page.php?n={n}", n))
            elif kind == "info":
                plan.append((kind, "/plain/info.php", 0))
            else:
                plan.append((kind, f"/{variant}/{kind}.php?n={n}", n))
        return plan

    def redact(self, data):
        for s in self.secrets:
            data = data.replace(s, b"<secret>")
        return data

    def fail(self, url, why, body=b""):
        with self.lock:
            self.failed += 1
            if len(self.failures) < 10:
                snippet = self.redact(body[-160:])
                self.failures.append(f"{url}: {why}" + (f"\n    ...{snippet!r}" if body else ""))

    def check_references(self):
        """The archive pages' entry lines against the source files."""
        problems = []
        for (kind, n), ref in self.refs.items():
            for line in ref.split(b"\n"):
                if not line.startswith(b"entry "):
                    continue
                _, name, size, digest = line.decode().split(" ")
                with open(os.path.join(self.args.assets, name), "rb") as f:
                    data = f.read()
                if int(size) != len(data) or digest != hashlib.sha1(data).hexdigest():
                    problems.append(f"reference {kind}-{n}: {name} differs from its source file")
        if not any(k == "archive" for k, _ in self.refs):
            problems.append("no archive references")
        return problems

    @staticmethod
    def stable_lines(body):
        return [l for l in body.split(b"\n")[:-2] if not l.startswith(b"~ ")]

    def verify(self, kind, url, n, status, body):
        if kind == "nopw":
            if status != 500 or body:
                return self.fail(url, f"status {status}, not a refusal", body)
            return True
        if status != 200:
            return self.fail(url, f"status {status}", body)
        if any(s in body for s in self.secrets):
            return self.fail(url, "a secret appears in the body")
        if kind == "info":
            # The directive's row says "set (hidden)"; a password file's row
            # names the file and how many passwords it gave.
            if b"zqvault.password" not in body or (b"set (hidden)" not in body and b" loaded)" not in body):
                return self.fail(url, "phpinfo() lacks the module's password row", body)
            return True
        m = CHECKSUM.search(body)
        if not m:
            return self.fail(url, "no checksum line", body)
        head = body[: m.start()]
        if hashlib.sha1(head).hexdigest().encode() != m.group(1):
            return self.fail(url, "checksum does not match the body", body)
        ref = self.refs.get((kind, n))
        if ref is None:
            return self.fail(url, "no reference")
        if self.stable_lines(body) != self.stable_lines(ref):
            return self.fail(url, "differs from the reference", body)
        var = [l for l in head.split(b"\n") if l.startswith(b"~ ")]
        want = [l for l in ref.split(b"\n") if l.startswith(b"~ ")]
        if len(var) != len(want):
            return self.fail(url, "wrong number of variable lines", body)
        for line in var:
            v = VARIABLE.match(line)
            if not v:
                return self.fail(url, f"malformed variable line {line!r}")
            pair = (int(v.group(1)), int(v.group(3)))
            with self.lock:
                seen = self.pairs[v.group(2).decode()]
                if pair in seen:
                    self.repeats += 1
                    dup = True
                else:
                    seen.add(pair)
                    dup = False
            if dup:
                return self.fail(url, f"slot {pair[0]} counter {pair[1]} seen twice (lost or doubled write)")
        return True

    def worker(self, indices):
        for i in indices:
            kind, url, n = self.plan[i]
            conn = http.client.HTTPConnection("127.0.0.1", self.args.port, timeout=60)
            try:
                conn.request("GET", url, headers={"Connection": "close"})
                resp = conn.getresponse()
                body = resp.read()
                status = resp.status
            except (OSError, http.client.HTTPException) as e:
                self.fail(url, f"connection error: {e.__class__.__name__}: {e}")
                continue
            finally:
                conn.close()
            if self.verify(kind, url, n, status, body) is True:
                with self.lock:
                    self.verified += 1
                    self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def run_share(self, share, shares, threads):
        """This process's part of the plan: every shares-th request."""
        mine = list(range(share, len(self.plan), shares))
        workers = [threading.Thread(target=self.worker, args=(mine[t::threads],)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return {
            "verified": self.verified, "failed": self.failed, "failures": self.failures,
            "kinds": self.kinds, "repeats": self.repeats,
            "pairs": {k: sorted(v) for k, v in self.pairs.items()},
        }


def run_process(checker, share, shares, threads, conn):
    checker.lock = threading.Lock()
    conn.send(checker.run_share(share, shares, threads))
    conn.close()


def main():
    args = parse_args()
    c = Checker(args)
    problems = c.check_references()
    for p in problems:
        c.fail("references", p)
    # Python runs one thread at a time per process: the client is spread
    # over processes so that it, not the server, is never the limit.
    shares = max(1, min(8, args.concurrency, os.cpu_count() or 1))
    threads = [args.concurrency // shares + (1 if k < args.concurrency % shares else 0) for k in range(shares)]
    results = []
    if not problems:
        ctx = multiprocessing.get_context("fork")
        procs = []
        for k in range(shares):
            here, there = ctx.Pipe(duplex=False)
            p = ctx.Process(target=run_process, args=(c, k, shares, threads[k], there))
            p.start()
            there.close()
            procs.append((p, here))
        for p, here in procs:
            try:
                results.append(here.recv())
            except EOFError:
                c.fail("client", "a client process died")
            p.join()
    verified = sum(r["verified"] for r in results)
    failed = c.failed + sum(r["failed"] for r in results)
    failures = c.failures + [f for r in results for f in r["failures"]]
    kinds = {}
    for r in results:
        for k, v in r["kinds"].items():
            kinds[k] = kinds.get(k, 0) + v
    # A (slot, counter) pair seen by two processes is a repeat as well.
    repeats = sum(r["repeats"] for r in results)
    slots = set()
    for what in ("count", "seq"):
        seen = set()
        for r in results:
            for pair in map(tuple, r["pairs"][what]):
                if pair in seen:
                    repeats += 1
                    failed += 1
                    failures.append(f"slot {pair[0]} {what} {pair[1]} seen twice (lost or doubled write)")
                seen.add(pair)
                slots.add(pair[0])
    print(json.dumps({
        "requests": len(c.plan), "verified": verified, "failed": failed, "kinds": kinds,
        "slots_seen": len(slots), "repeats": repeats, "client_processes": shares,
    }))
    for f in failures[:20]:
        print("check.py: " + f, file=sys.stderr)
    return 1 if failed or verified != len(c.plan) else 0


if __name__ == "__main__":
    sys.exit(main())
