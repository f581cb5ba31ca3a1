#!/usr/bin/env bash
# Times the zqvault tool on a generated tree of PHP files of realistic sizes,
# side by side with tar -czf and with Phar::buildFromDirectory +
# compressFiles(Phar::GZ) of the same tree in the same run, and prints the
# ratios. Not a test: it judges nothing.
#
#   scripts/bench-cli.sh [FILES]          (default 5000)
#
# Environment: ZQVAULT (a built tool; otherwise compiled here by the rules
# of Makefile.frag),
# RUNS (timed runs per command, default 5), AES_FILES (size of the AES
# subset, default FILES/10: every AES file costs a PBKDF2 derivation).
# Needs hyperfine and python3 (installed from Debian when missing) and the
# benchmark engine, which has phar (built by scripts/engines.sh bench).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
root=$ZQ_ROOT
files=${1:-5000}
runs=${RUNS:-5}
aes_files=${AES_FILES:-$((files / 10))}
zq_install bench
php=$(bash "$root/scripts/engines.sh" bench >/dev/null && readlink -f "$CACHE/bench")/bin/php
"$php" -n -r 'exit(class_exists("Phar") ? 0 : 1);' || { echo "bench-cli: $php has no phar" >&2; exit 1; }

work=$(mktemp -d /tmp/zqvault-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

zqvault=${ZQVAULT:-}
if [ -z "$zqvault" ]; then
    zq_install tool
    zq_build_tool "$work/tool"
    zqvault=$work/tool/zqvault
fi

# A tree shaped like a vendor directory: packages, namespaces, one class per
# file, sizes spread log-normally around 3 KiB (a few files near 100 KiB).
python3 - "$work/tree" "$files" "$work/aes-tree" "$aes_files" <<'PY'
import math, os, random, sys
root, n, aes_root, aes_n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rnd = random.Random(7)
syll = ("ba be bi bo bu ca ce ci co cu da de di do du fa fe fi fo ga ge gi go ha he hi "
        "ka ke ki ko la le li lo lu ma me mi mo mu na ne ni no nu pa pe pi po ra re ri "
        "ro ru sa se si so su ta te ti to tu va ve vi vo za ze zi zo").split()
vocab = ["".join(rnd.choice(syll) for _ in range(rnd.randint(2, 4))) for _ in range(3000)]
def word():
    return rnd.choice(vocab)
def ident(k=2):
    return "".join(word().capitalize() for _ in range(k))
def stmt(depth=0):
    pad = "        " + "    " * depth
    v, w = word(), word()
    kind = rnd.randrange(7)
    if kind == 0:
        return f"{pad}${v} = $this->{w}->get{ident(1)}('{word()}.{word()}', {rnd.randint(0, 99999)});"
    if kind == 1 and depth < 2:
        inner = "\n".join(stmt(depth + 1) for _ in range(rnd.randint(1, 3)))
        return f"{pad}if (${v} === null || ${v} > {rnd.randint(0, 9999)}) {{\n{inner}\n{pad}}}"
    if kind == 2 and depth < 2:
        inner = "\n".join(stmt(depth + 1) for _ in range(rnd.randint(1, 3)))
        return f"{pad}foreach ($this->{v} as ${w} => $value) {{\n{inner}\n{pad}}}"
    if kind == 3:
        return f"{pad}throw new \\{ident(1)}\\{ident()}Exception(sprintf('{word()} %s {word()} %d', ${v}, ${w}));"
    if kind == 4:
        return f"{pad}// {' '.join(word() for _ in range(rnd.randint(4, 12)))}"
    if kind == 5:
        return f"{pad}${v}[{rnd.randint(0, 999)}] = array_map(static fn ($x) => $x->{word()}() + {rnd.random():.4f}, ${w});"
    return f"{pad}return $this->{v}({', '.join('$' + word() for _ in range(rnd.randint(0, 3)))});"
def method():
    args = ", ".join(f"{rnd.choice(['int', 'string', 'array', '?' + ident(1)])} ${word()}"
                     for _ in range(rnd.randint(0, 3)))
    body = "\n".join(stmt() for _ in range(rnd.randint(2, 10)))
    return (f"    /**\n     * {' '.join(word() for _ in range(rnd.randint(5, 15)))}\n"
            f"     * @param mixed ${word()}\n     */\n"
            f"    {rnd.choice(['public', 'protected', 'private'])} function {word()}{ident(1)}({args}): mixed\n"
            f"    {{\n{body}\n    }}\n\n")
# Packages of about eight namespaces each, a few dozen classes per package.
spaces = [ident(1) for _ in range(8)]
written = []
for i in range(n):
    pkg = i % 97
    d = os.path.join(root, f"vendor/pkg{pkg:02d}/src", spaces[(i // 97 + pkg) % 8])
    os.makedirs(d, exist_ok=True)
    target = min(120000, max(200, int(rnd.lognormvariate(math.log(3000), 0.9))))
    cls = ident() + str(i)
    parts = [f"<?php\ndeclare(strict_types=1);\n\nnamespace Vendor\\Pkg{pkg}\\{os.path.basename(d)};\n\n"
             + "".join(f"use Vendor\\{ident(1)}\\{ident()};\n" for _ in range(rnd.randint(1, 6)))
             + f"\nfinal class {cls}\n{{\n"]
    size = len(parts[0])
    while size < target:
        m = method()
        parts.append(m)
        size += len(m)
    parts.append("}\n")
    p = os.path.join(d, cls + ".php")
    with open(p, "w") as f:
        f.write("".join(parts))
    written.append(p)
for p in written[:aes_n]:
    q = os.path.join(aes_root, os.path.relpath(p, root))
    os.makedirs(os.path.dirname(q), exist_ok=True)
    os.link(p, q)
PY
printf 'bench password\n' > "$work/pw"
tree_bytes=$(du -sb "$work/tree" | cut -f1)
aes_bytes=$(du -sb "$work/aes-tree" | cut -f1)
echo "tree: $files PHP files, $tree_bytes bytes; AES subset: $aes_files files, $aes_bytes bytes; $(nproc) cores"

z="$zqvault"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/main.json" \
    --prepare "rm -rf $work/out $work/a.zqa $work/t.tgz $work/t.phar" \
    -n "encrypt scramble -j 1" "$z encrypt $work/tree -o $work/out -q -j 1" \
    -n "encrypt scramble -j all" "$z encrypt $work/tree -o $work/out -q -j all" \
    -n "archive create" "$z archive create $work/a.zqa $work/tree -q --password-file $work/pw" \
    -n "tar -czf" "tar -czf $work/t.tgz -C $work tree" \
    -n "Phar gz" "$php -n -d phar.readonly=0 -d memory_limit=-1 -r '\$p = new Phar(\$argv[1]); \$p->buildFromDirectory(\$argv[2]); \$p->compressFiles(Phar::GZ);' -- $work/t.phar $work/tree"
hyperfine --style basic --warmup 0 --runs "$(( runs < 2 ? runs : 2 ))" --export-json "$work/aes.json" \
    --prepare "rm -rf $work/out" \
    -n "encrypt AES -j 1 (subset)" "$z encrypt $work/aes-tree -o $work/out -q -j 1 --aes --password-file $work/pw" \
    -n "encrypt AES -j all (subset)" "$z encrypt $work/aes-tree -o $work/out -q -j all --aes --password-file $work/pw"

python3 - "$work/main.json" "$work/aes.json" "$aes_files" <<'PY'
import json, statistics, sys
t = {}
for path in sys.argv[1:3]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = statistics.median(r["times"])
aes_n = int(sys.argv[3])
print("\nmedian seconds")
for name, s in t.items():
    print(f"  {name:30s} {s:8.3f}")
print("ratios")
print(f"  scramble -j 1 / -j all           {t['encrypt scramble -j 1'] / t['encrypt scramble -j all']:6.2f}x")
print(f"  AES -j 1 / -j all (subset)       {t['encrypt AES -j 1 (subset)'] / t['encrypt AES -j all (subset)']:6.2f}x")
print(f"  archive create / Phar gz         {t['archive create'] / t['Phar gz']:6.2f}   (goal <= 1.0)")
print(f"  archive create / tar -czf        {t['archive create'] / t['tar -czf']:6.2f}")
print(f"  scramble -j all / tar -czf       {t['encrypt scramble -j all'] / t['tar -czf']:6.2f}")
print(f"  scramble -j 1 / tar -czf         {t['encrypt scramble -j 1'] / t['tar -czf']:6.2f}")
print(f"  AES -j 1 per file                {1000 * t['encrypt AES -j 1 (subset)'] / max(aes_n, 1):6.1f} ms")
PY
ls -l "$work/t.tgz" "$work/t.phar" "$work/a.zqa" 2>/dev/null | awk '{print "  " $5, $9}' || true
