<?php
// Archive measures that run inside one PHP process (the module loaded):
// lookups and misses at two archive sizes and mounting beside one key
// derivation; and
// a check that the three archives of the read measure hold the same bytes. Every repetition times all
// sides back to back, in an order that changes from one repetition to the
// next, so that a drift of the machine's speed hits both sides alike.
//
//   php -d extension=zqvault.so archive.php CONFIG.json
//
// Prints a JSON object of seconds per repetition for each side.
declare(strict_types=1);

$cfg = json_decode(file_get_contents($argv[1]), true, 512, JSON_THROW_ON_ERROR);
$reps = (int) ($cfg['reps'] ?? 0);

function fail(string $why): never {
    fwrite(STDERR, "archive.php: $why\n");
    exit(1);
}

function timed(callable $f): float {
    $t = hrtime(true);
    $f();
    return (hrtime(true) - $t) / 1e9;
}

function mount(string $archive, string $password): void {
    if (!zqarc_mount($archive, $password)) fail("cannot mount $archive");
}

$out = [];
switch ($cfg['mode']) {
case 'verify':
    // Every entry reads back as its source file through each wrapper.
    mount($cfg['zqarc'], $cfg['password']);
    foreach ($cfg['names'] as $n) {
        $want = file_get_contents($cfg['root'] . '/' . $n);
        foreach (['zqarc://' . $n, 'zip://' . $cfg['zip'] . '#' . $n, 'phar://' . $cfg['phar'] . '/' . $n] as $url) {
            if (@file_get_contents($url) !== $want) fail("$url reads back wrong");
        }
    }
    $out['verified'] = count($cfg['names']);
    break;

case 'lookup':
    // is_file on names that exist, cycling over a set of names, never the
    // same twice in a row. "big" looks up as many distinct names as the small
    // archive has, spread over the big one, so that only the archive's size
    // differs; "big_wide" looks up 10 000 names, which no longer stay in the
    // processor's caches.
    $calls = (int) $cfg['calls'];
    $sets = [];
    foreach (['small' => 'small', 'big' => 'big', 'big_wide' => 'big'] as $side => $archive) {
        $names = $cfg[$side . '_names'];
        mount($cfg[$archive], $cfg['password']);
        foreach ($names as $n) if (!is_file('zqarc://' . $n)) fail("$side: $n is not found");
        $sets[$side] = [$archive, array_map(static fn ($n) => 'zqarc://' . $n, $names)];
    }
    $keys = array_keys($sets);
    for ($r = 0; $r < $reps; $r++) {
        foreach (array_merge(array_slice($keys, $r % 3), array_slice($keys, 0, $r % 3)) as $side) {
            [$archive, $urls] = $sets[$side];
            mount($cfg[$archive], $cfg['password']);
            $k = count($urls);
            $out[$side][] = timed(static function () use ($urls, $k, $calls) {
                for ($i = 0; $i < $calls; $i++) is_file($urls[$i % $k]);
            }) / $calls;
        }
    }
    break;

case 'misses':
    // What an autoloader's probing costs: file_exists of names that are not
    // there (in a directory that exists, and in one that does not), is_dir
    // of directories that exist and of one that does not. The four calls
    // take turns, so that no path is asked twice in a row and the engine's
    // stat cache (it keeps the last path) answers none of them.
    $calls = (int) $cfg['calls'];
    $probes = [];
    foreach (['small', 'big'] as $side) {
        $urls = [];
        foreach ($cfg[$side . '_dirs'] as $i => $dir) {
            array_push($urls, ['file_exists', "zqarc://$dir/missing-$i.php"], ['is_dir', "zqarc://$dir"],
                ['file_exists', "zqarc://Vendor/Package$i/Missing.php"], ['is_dir', "zqarc://nodir$i"]);
        }
        mount($cfg[$side], $cfg['password']);
        foreach ($urls as [$f, $u]) {
            if ($f($u) !== ($f === 'is_dir' && !str_contains($u, 'nodir'))) fail("$side: $f('$u') answers wrong");
        }
        $probes[$side] = $urls;
    }
    for ($r = 0; $r < $reps; $r++) {
        foreach ($r % 2 ? ['big', 'small'] : ['small', 'big'] as $side) {
            $urls = $probes[$side];
            mount($cfg[$side], $cfg['password']);
            $k = count($urls);
            $out[$side][] = timed(static function () use ($urls, $k, $calls) {
                for ($i = 0; $i < $calls; $i++) {
                    [$f, $u] = $urls[$i % $k];
                    $f($u);
                }
            }) / $calls;
        }
    }
    break;

case 'mount':
    // zqarc_mount of the big archive, and one PBKDF2-HMAC-SHA256 derivation
    // of 100 000 iterations through OpenSSL (the library the module derives
    // its keys with).
    $salt = random_bytes(16);
    for ($r = 0; $r < $reps + 1; $r++) {
        $pair = [
            'mount' => static function () use ($cfg) { mount($cfg['big'], $cfg['password']); },
            'derive' => static function () use ($salt, $cfg) {
                if (strlen(openssl_pbkdf2($cfg['password'], $salt, 32, 100000, 'sha256')) !== 32) fail('pbkdf2');
            },
        ];
        $order = $r % 2 ? ['derive', 'mount'] : ['mount', 'derive'];
        foreach ($order as $side) {
            $t = timed($pair[$side]);
            if ($side === 'mount') zqarc_unmount();
            if ($r > 0) $out[$side][] = $t;  // the first pair warms the page cache
        }
    }
    $out['entries'] = count(zqarc_mount($cfg['big'], $cfg['password']) ? zqarc_list() : []);
    break;

case 'mount_key':
    // zqarc_mount of the big archive under a machine key and under a
    // password, one PBKDF2 beside them, and the mount of a one-entry archive
    // under the key, in an order that turns from one repetition to the next.
    $salt = random_bytes(16);
    $sides = [
        'mount_key' => static function () use ($cfg) { mount($cfg['big_key'], $cfg['key']); },
        'mount' => static function () use ($cfg) { mount($cfg['big'], $cfg['password']); },
        'derive' => static function () use ($salt, $cfg) {
            if (strlen(openssl_pbkdf2($cfg['password'], $salt, 32, 100000, 'sha256')) !== 32) fail('pbkdf2');
        },
        'one_key' => static function () use ($cfg) { mount($cfg['one_key'], $cfg['key']); },
    ];
    $names = array_keys($sides);
    for ($r = 0; $r < $reps + 1; $r++) {
        for ($i = 0; $i < count($names); $i++) {
            $side = $names[($r + $i) % count($names)];
            $t = timed($sides[$side]);
            if ($side !== 'derive') zqarc_unmount();
            if ($r > 0) $out[$side][] = $t;  // the first round warms the page cache
        }
    }
    $out['entries'] = count(zqarc_mount($cfg['big_key'], $cfg['key']) ? zqarc_list() : []);
    break;

default:
    fail('unknown mode ' . $cfg['mode']);
}
echo json_encode($out), "\n";
