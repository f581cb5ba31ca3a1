<?php
// The benchmark suite: makes its inputs, runs every measure beside its
// baseline in the same run, and prints one table of ratios. It judges the
// goals for information only; its exit status says whether every measure
// ran (and returned what the plain files return), never how fast.
//
//   php -d phar.readonly=0 run.php --host HOST --module SO --cli ZQVAULT
//       --opcache OPCACHE_SO --work DIR [--app TREE] [--smoke] [--out FILE] [--only ROW,...]
//
// Run through scripts/bench.sh, which builds what this needs.
declare(strict_types=1);

require __DIR__ . '/fixtures.php';
require __DIR__ . '/realapp.php';

const PASSWORD = 'bench-password';
// A machine key line (zqvault keygen's form), fixed so that runs compare.
const MACHINE_KEY = 'zqvault-key1:5be1c4a07f3e92d86a1b0c4fe2d9735a8b6e4f1c0d2a3b5c7e9f1a2b4c6d8e0f';

// ---------------------------------------------------------------- options

$opt = getopt('', ['host:', 'module:', 'cli:', 'opcache:', 'work:', 'smoke', 'out:', 'only:', 'src:', 'set:', 'app:',
    'base-module:', 'base-src:']);
foreach (['host', 'module', 'cli', 'opcache', 'work'] as $k) {
    if (empty($opt[$k])) {
        fwrite(STDERR, "run.php: --$k is required\n");
        exit(2);
    }
}
$smoke = isset($opt['smoke']);
$work = rtrim($opt['work'], '/');
$only = isset($opt['only']) ? array_map('intval', explode(',', $opt['only'])) : null;
$cores = (int) trim((string) shell_exec('nproc'));

// Sizes: the full run is the measure, the smoke run only shows that every
// path still runs (its figures mean nothing).
$P = $smoke ? [
    'files' => 20, 'requests' => 3, 'pairs' => 1, 'runs' => 1, 'cap' => 5.0,
    'entries' => 50, 'entry_size' => 4096, 'arc_files' => 20, 'read_runs' => 1, 'read_rounds' => 2, 'read_cap' => 5.0,
    'small' => 100, 'big' => 2000, 'lookup_calls' => 2000, 'lookup_reps' => 2, 'mount_reps' => 1,
    'threads' => 2, 'thread_seconds' => 0.2, 'thread_pairs' => 1,
    'app_pairs' => 1, 'app_rounds' => 2, 'fresh' => 2,
] : [
    'files' => 200, 'requests' => 100, 'pairs' => 7, 'runs' => 5, 'cap' => 30.0,
    'entries' => 1000, 'entry_size' => 4096, 'arc_files' => 200, 'read_runs' => 3, 'read_rounds' => 30, 'read_cap' => 15.0,
    'small' => 100, 'big' => 100000, 'lookup_calls' => 200000, 'lookup_reps' => 9, 'mount_reps' => 7,
    'threads' => 8, 'thread_seconds' => 5.0, 'thread_pairs' => 3,
    'app_pairs' => 5, 'app_rounds' => 20, 'fresh' => 9,
];
// --set NAME=VALUE (repeatable) changes one size, to look into one measure.
foreach ((array) ($opt['set'] ?? []) as $kv) {
    [$k, $v] = array_pad(explode('=', $kv, 2), 2, '');
    if (!array_key_exists($k, $P) || !is_numeric($v)) {
        fwrite(STDERR, "run.php: --set $kv: sizes are " . implode(', ', array_keys($P)) . "\n");
        exit(2);
    }
    $P[$k] = $v + 0;
}

// ---------------------------------------------------------------- helpers

function say(string $s): void { fwrite(STDERR, "bench: $s\n"); }

function median(array $a): float {
    sort($a);
    $n = count($a);
    return $n % 2 ? $a[intdiv($n, 2)] : ($a[$n / 2 - 1] + $a[$n / 2]) / 2;
}

// Runs a command (no shell) and returns its standard output; its standard
// error goes to the suite's log.
function run(array $cmd, array $env = []): string {
    global $work;
    $desc = [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['file', "$work/log.txt", 'a']];
    $p = proc_open($cmd, $desc, $pipes, null, $env ? array_merge(getenv(), $env) : null);
    if (!is_resource($p)) throw new RuntimeException('cannot start ' . $cmd[0]);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    $rc = proc_close($p);
    if ($rc !== 0) {
        $log = @file_get_contents("$work/log.txt") ?: '';
        throw new RuntimeException(basename($cmd[0]) . " exited $rc: " . trim(substr($log, -600)));
    }
    return $out;
}

// One run of the embed host. Checks that each expression returned what it
// must in every thread's every request (an encrypted file that was not
// decrypted would compile as its stored bytes and look fast).
function host(string $ini, array $exprs, array $expect, array $o = []): array {
    global $opt;
    // Every run under the same SAPI name, the one opcache needs (see host.cpp).
    $cmd = [$opt['host'], '--ini', $ini, '--sapi-name', 'frankenphp', '--threads', (string) ($o['threads'] ?? 1),
        '--warmup', (string) ($o['warmup'] ?? 1), '--rounds', (string) ($o['rounds'] ?? 1)];
    if (isset($o['duration'])) array_push($cmd, '--duration', (string) $o['duration']);
    if (isset($o['setup'])) array_push($cmd, '--setup', $o['setup']);
    if (isset($o['fresh'])) array_push($cmd, '--fresh', (string) $o['fresh']);
    $r = ['warm' => [], 'req' => [], 'cpu' => [], 'thread' => [], 'setup' => [], 'fresh' => [], 'result' => []];
    foreach (explode("\n", trim(run(array_merge($cmd, $exprs)))) as $line) {
        $f = explode(' ', $line, 4);
        switch ($f[0]) {
            case 'result':
                // A null expectation takes what the first request returned.
                $want = $expect[(int) $f[2]];
                $got = $f[3] ?? '';
                $r['result'][(int) $f[2]] ??= $got;
                if ($want !== null && $got !== $want) throw new RuntimeException("request returned '" . substr($got, 0, 80) . "', not '$want'");
                break;
            case 'mismatch': throw new RuntimeException("a later request returned '" . substr($f[3] ?? '', 0, 80) . "'");
            case 'setup':
                if (trim(($f[2] ?? '') . ' ' . ($f[3] ?? '')) !== '1') throw new RuntimeException("setup returned '" . ($f[2] ?? '') . "'");
                break;
            case 'warm': case 'req':
                $g = explode(' ', $line);
                $r[$g[0]][(int) $g[2]][] = (int) $g[3];
                if ($g[0] === 'req') $r['cpu'][(int) $g[2]][] = (int) $g[4];
                break;
            case 'thread': $r['thread'][(int) $f[1]] = [(int) $f[2], (int) $f[3]]; break;
            case 'fresh': $r['fresh'][(int) $f[2]][] = (int) explode(' ', $f[3])[0]; break;
            default: throw new RuntimeException("host printed '" . substr($line, 0, 200) . "'");
        }
    }
    return $r;
}

function req_expr(string $index): string { return "require '" . $index . "'"; }

function ini(string $name, array $lines): string {
    global $work;
    file_put_contents("$work/$name.ini", implode("\n", $lines) . "\n");
    return "$work/$name.ini";
}

function archive_measure(array $cfg): array {
    global $opt, $work;
    static $n = 0;
    $file = "$work/archive-" . (++$n) . '.json';
    file_put_contents($file, json_encode($cfg));
    $php = PHP_BINARY;
    return json_decode(run([$php, '-n', '-d', 'extension=' . $opt['module'], __DIR__ . '/archive.php', $file]), true);
}

function zqvault_cli(array $args, string $password = PASSWORD): void {
    global $opt;
    run(array_merge([$opt['cli']], $args), ['ZQVAULT_PASSWORD' => $password]);
}

// ---------------------------------------------------------------- rows

$rows = [];   // [measure, baseline, ratio text, goal text, met text, note]
$failed = 0;

function fmt_ratio(array $r, string $unit = '×'): string {
    return sprintf('%.3f%s (%.3f–%.3f)', median($r), $unit, min($r), max($r));
}

function row(int $id, string $measure, string $baseline, string $goal, callable $f): void {
    global $rows, $failed, $only, $smoke;
    if ($only !== null && !in_array($id, $only, true)) return;
    say("row $id: $measure");
    $t = microtime(true);
    try {
        [$ratio, $met, $note] = $f();
        $met = $smoke ? 'not judged (smoke)' : ($met === null ? '—' : ($met ? 'yes' : '**no**'));
    } catch (Throwable $e) {
        $failed++;
        [$ratio, $met, $note] = ['error', '—', $e->getMessage()];
    }
    $rows[] = [$id, $measure, $baseline, $ratio, $goal, $met, $note];
    say(sprintf("row %d done in %.1f s: %s", $id, microtime(true) - $t, $ratio));
}

// ---------------------------------------------------------------- inputs

$t0 = microtime(true);
@mkdir($work, 0777, true);
// What an earlier run left in the same directory (the tool never overwrites
// an archive).
$old = array_merge(array_map(fn ($d) => "$work/$d", ['plain', 'scramble', 'aes', 'data', 'small', 'big', 'one', 'log.txt']),
    glob("$work/{*.zqa,*.phar,*.zip,ix-*.php,*.ini,archive-*.json}", GLOB_BRACE) ?: []);
run(array_merge(['rm', '-rf', '--'], $old));
say("making inputs in $work");
$files = bench_make_tree("$work/plain", $P['files']);
$digest = bench_digest($files);
zqvault_cli(['encrypt', "$work/plain", '-o', "$work/scramble", '-q']);
zqvault_cli(['encrypt', "$work/plain", '-o', "$work/aes", '-q', '--aes']);
foreach (['plain', 'scramble', 'aes'] as $set) bench_index("$work/ix-$set.php", "$work/$set/", $files);
foreach (['scramble' => 'ZQ', 'aes' => 'ZQ'] as $set => $magic) {
    if (strncmp((string) file_get_contents("$work/$set/" . $files[0][0]), $magic, 2) !== 0)
        throw new RuntimeException("$set files are not encrypted");
}

// The files of the archive include measure, in zqarc and a gz phar.
$arc_files = array_slice($files, 0, $P['arc_files']);
zqvault_cli(['archive', 'create', "$work/app.zqa", "$work/plain", '-q']);
bench_make_phar("$work/app.phar", "$work/plain");
bench_index("$work/ix-zqarc.php", 'zqarc://', $arc_files);
bench_index("$work/ix-phar.php", "phar://$work/app.phar/", $arc_files);
$arc_digest = bench_digest($arc_files);

$data = bench_make_data("$work/data", $P['entries'], $P['entry_size']);
zqvault_cli(['archive', 'create', "$work/data.zqa", "$work/data", '-q']);
bench_make_zip("$work/data.zip", "$work/data", $data);
bench_make_phar("$work/data.phar", "$work/data");

$small = bench_make_many("$work/small", $P['small']);
zqvault_cli(['archive', 'create', "$work/small.zqa", "$work/small", '-q']);
$big = bench_make_many("$work/big", $P['big']);
$tb = microtime(true);
zqvault_cli(['archive', 'create', "$work/big.zqa", "$work/big", '-q']);
$big_create = microtime(true) - $tb;
// The same entries under a machine key, and one entry under it: what a mount
// costs beside its index.
zqvault_cli(['archive', 'create', "$work/big-key.zqa", "$work/big", '-q'], MACHINE_KEY);
bench_make_many("$work/one", 1);
zqvault_cli(['archive', 'create', "$work/one-key.zqa", "$work/one", '-q'], MACHINE_KEY);
say(sprintf("inputs made in %.1f s (archive of %d entries: %.1f s)", microtime(true) - $t0, $P['big'], $big_create));

$no_module = ini('none', []);
$module = ini('module', ['extension=' . $opt['module'], 'zqvault.password=' . PASSWORD]);
$module_key = ini('module-key', ['extension=' . $opt['module'], 'zqvault.password=' . MACHINE_KEY]);
$opcache = ini('opcache', ['extension=' . $opt['module'], 'zqvault.password=' . PASSWORD,
    'zend_extension=' . $opt['opcache'], 'opcache.enable=1', 'opcache.enable_cli=1',
    'opcache.file_update_protection=0', 'opcache.memory_consumption=128', 'opcache.max_accelerated_files=10000']);
$nf = count($files);
$R = $P['requests'];

// ---------------------------------------------------------------- measures

// 1. The module's cost on plain files: two processes, one with the module
// and one without, alternated pair by pair.
row(1, "include of $nf plain files × $R requests, module loaded", 'same without the module', '≤ 1.03×',
    function () use ($no_module, $module, $work, $digest, $P, $R) {
        $ratios = [];
        $cpu = [];
        $ms = [[], []];
        for ($p = 0; $p < $P['pairs']; $p++) {
            $m = [];
            $c = [];
            foreach ($p % 2 ? [1, 0] : [0, 1] as $which) {
                $h = host($which ? $module : $no_module, [req_expr("$work/ix-plain.php")], [$digest],
                    ['warmup' => 2, 'rounds' => $R]);
                $m[$which] = median($h['req'][0]);
                $c[$which] = median($h['cpu'][0]);
                $ms[$which][] = $m[$which] / 1e6;
            }
            $ratios[] = $m[1] / $m[0];
            $cpu[] = $c[1] / $c[0];
        }
        return [fmt_ratio($ratios), median($ratios) <= 1.03,
            sprintf('median request %.2f ms with, %.2f ms without; %d process pairs; in thread CPU time: %s',
                median($ms[1]), median($ms[0]), $P['pairs'], fmt_ratio($cpu))];
    });

// 2. Plain and scramble files in one process, request by request in turn.
row(2, 'same, files in scramble mode', 'plain files with the module', '≤ 1.30×',
    function () use ($module, $work, $digest, $P, $R) {
        $r = [];
        $cpu = [];
        $ms = [];
        for ($i = 0; $i < $P['runs']; $i++) {
            $h = host($module, [req_expr("$work/ix-plain.php"), req_expr("$work/ix-scramble.php")], [$digest, $digest],
                ['warmup' => 1, 'rounds' => $R]);
            $r[] = median($h['req'][1]) / median($h['req'][0]);
            $cpu[] = median($h['cpu'][1]) / median($h['cpu'][0]);
            $ms[] = [median($h['req'][1]) / 1e6, median($h['req'][0]) / 1e6];
        }
        return [fmt_ratio($r), median($r) <= 1.30, sprintf('median request: scramble %.2f ms, plain %.2f ms; %d processes of %d requests each; in thread CPU time: %s',
            median(array_column($ms, 0)), median(array_column($ms, 1)), $P['runs'], $R, fmt_ratio($cpu))];
    });

// 3-4. Scramble and AES files likewise; the first AES request of each
// process is the cold one. A run stops early when AES requests are too slow
// to run them all within the cap.
$aes = null;
$aes_runs = function () use (&$aes, $module, $work, $digest, $P, $R) {
    if ($aes !== null) return $aes;
    $aes = [];
    for ($i = 0; $i < $P['runs']; $i++) {
        $aes[] = host($module, [req_expr("$work/ix-scramble.php"), req_expr("$work/ix-aes.php")], [$digest, $digest],
            ['warmup' => 1, 'rounds' => $R, 'duration' => $P['cap']]);
    }
    return $aes;
};

row(3, 'same, files in AES mode (key cache warm)', 'scramble mode', '≤ 1.50×',
    function () use ($aes_runs, $P, $R, $nf) {
        $runs = $aes_runs();
        $r = array_map(fn ($h) => median($h['req'][1]) / median($h['req'][0]), $runs);
        $ms = array_map(fn ($h) => median($h['req'][1]) / 1e6, $runs);
        $n = array_map(fn ($h) => count($h['req'][1]), $runs);
        $count = min($n) < $R ? sprintf('only %d–%d requests per process fit the %.0f s cap', min($n), max($n), $P['cap'])
                              : "$R requests each";
        // A warm request that costs as much as the cold one derived every
        // key again: the cache did not keep this many files' keys.
        $warm_cold = median(array_map(fn ($h) => median($h['req'][1]) / $h['warm'][1][0], $runs));
        $diag = $warm_cold > 0.5 ? sprintf('; a warm request costs %.2f× the cold one: the key cache does not keep the keys of %d files', $warm_cold, $nf) : '';
        return [fmt_ratio($r), median($r) <= 1.50, sprintf('median request %.2f ms; %d processes, %s%s', median($ms), $P['runs'], $count, $diag)];
    });

row(4, 'AES mode, first request (cold cache)', '—', 'reported, ms per file',
    function () use ($aes_runs, $nf) {
        $runs = $aes_runs();
        $cold = array_map(fn ($h) => $h['warm'][1][0] / 1e6 / $nf, $runs);
        $warm = array_map(fn ($h) => median($h['req'][1]) / 1e6 / $nf, $runs);
        return [fmt_ratio($cold, ' ms/file'), null,
            sprintf('warm: %.3f ms/file; first request %.0f ms in all', median($warm), median($cold) * $nf)];
    });

// 5. With opcache the compiled files are reused from shared memory; the
// warm-up round fills it.
row(5, 'opcache on, encrypted files (AES)', 'plain files, opcache on', '≤ 1.05×',
    function () use ($opcache, $work, $digest, $P, $R) {
        $r = [];
        $ms = [];
        for ($i = 0; $i < $P['runs']; $i++) {
            $h = host($opcache, [req_expr("$work/ix-plain.php"), req_expr("$work/ix-aes.php")], [$digest, $digest],
                ['warmup' => 2, 'rounds' => $R, 'duration' => $P['cap'],
                 'setup' => "opcache_get_status(false)['opcache_enabled'] ?? false"]);
            $r[] = median($h['req'][1]) / median($h['req'][0]);
            $ms[] = median($h['req'][1]) / 1e6;
        }
        return [fmt_ratio($r), median($r) <= 1.05, sprintf('median request %.2f ms; %d processes', median($ms), $P['runs'])];
    });

// 6. Reads of every data entry, one pass per request in the host: phar
// parses its manifest and inflates an entry once per request (it keeps what
// it inflated until the request ends), zip:// opens the archive at every
// read, the zqarc archive stays mounted on the thread.
$ne = count($data);
row(6, sprintf('file_get_contents of %d entries of %d KiB through zqarc://', $ne, $P['entry_size'] / 1024),
    'same files through zip:// (deflate) and phar:// (gz)', '≤ 1.0× the faster',
    function () use ($module, $work, $data, $P) {
        $v = archive_measure(['mode' => 'verify', 'names' => $data, 'root' => "$work/data", 'zqarc' => "$work/data.zqa",
            'zip' => "$work/data.zip", 'phar' => "$work/data.phar", 'password' => PASSWORD]);
        if ($v['verified'] !== count($data)) throw new RuntimeException('archives differ');
        $sides = ['zqarc' => 'zqarc://', 'zip' => "zip://$work/data.zip#", 'phar' => "phar://$work/data.phar/"];
        $exprs = [];
        foreach ($sides as $side => $prefix) {
            file_put_contents("$work/reads-$side.php", "<?php\n\$n = 0;\nforeach (" . var_export($data, true) .
                " as \$e) \$n += strlen(file_get_contents('$prefix' . \$e));\nreturn \$n;\n");
            $exprs[] = req_expr("$work/reads-$side.php");
        }
        $bytes = (string) ($P['entry_size'] * count($data));
        $r = [];
        $per = [];
        for ($i = 0; $i < $P['read_runs']; $i++) {
            $h = host($module, $exprs, [$bytes, $bytes, $bytes], ['warmup' => 1, 'rounds' => $P['read_rounds'],
                'duration' => $P['read_cap'], 'setup' => "zqarc_mount('$work/data.zqa', '" . PASSWORD . "')"]);
            $m = array_map(fn ($s) => median($h['req'][$s]), [0, 1, 2]);
            $r[] = $m[0] / min($m[1], $m[2]);
            $per[] = $m;
            $n = count($h['req'][0]);
        }
        $us = fn ($k) => median(array_column($per, $k)) / count($data) / 1e3;
        return [fmt_ratio($r), median($r) <= 1.0, sprintf('per read: zqarc %.1f µs, zip %.1f µs, phar %.1f µs; %d processes of %d requests per side%s',
            $us(0), $us(1), $us(2), $P['read_runs'], $n, $n < $P['read_rounds'] ? sprintf(' (the %.0f s cap)', $P['read_cap']) : '')];
    });

// 7. Includes through the wrappers, in the host: the archive is mounted
// once per thread, as a server would keep it.
$na = count($arc_files);
row(7, "include of $na files through zqarc://", 'phar:// (gz)', '≤ 1.2×',
    function () use ($module, $work, $arc_digest, $P, $R) {
        $r = [];
        $ms = [];
        for ($i = 0; $i < $P['runs']; $i++) {
            $h = host($module, [req_expr("$work/ix-phar.php"), req_expr("$work/ix-zqarc.php")], [$arc_digest, $arc_digest],
                ['warmup' => 1, 'rounds' => $R, 'duration' => $P['cap'],
                 'setup' => "zqarc_mount('$work/app.zqa', '" . PASSWORD . "')"]);
            $r[] = median($h['req'][1]) / median($h['req'][0]);
            $ms[] = [median($h['req'][1]) / 1e6, median($h['req'][0]) / 1e6];
        }
        return [fmt_ratio($r), median($r) <= 1.2, sprintf('median request: zqarc %.2f ms, phar %.2f ms; %d processes',
            median(array_column($ms, 0)), median(array_column($ms, 1)), $P['runs'])];
    });

// 8. Lookups at two sizes of archive.
row(8, sprintf("is_file('zqarc://…') at %s entries", number_format($P['big'], 0, '.', ' ')),
    "at {$P['small']} entries", '≤ 1.5×',
    function () use ($work, $small, $big, $P) {
        mt_srand(3);
        $step = intdiv(count($big), count($small));
        $spread = [];
        foreach (array_keys($small) as $i) $spread[] = $big[$i * $step + $step - 1];
        $wide = count($big) > 10000 ? array_map(fn ($k) => $big[$k], (array) array_rand($big, 10000)) : $big;
        shuffle($wide);
        $m = archive_measure(['mode' => 'lookup', 'reps' => $P['lookup_reps'], 'calls' => $P['lookup_calls'],
            'small' => "$work/small.zqa", 'big' => "$work/big.zqa", 'small_names' => $small, 'big_names' => $spread,
            'big_wide_names' => $wide, 'password' => PASSWORD]);
        $r = array_map(fn ($b, $s) => $b / $s, $m['big'], $m['small']);
        $w = array_map(fn ($b, $s) => $b / $s, $m['big_wide'], $m['small']);
        return [fmt_ratio($r), median($r) <= 1.5, sprintf('per call, %d names looked up in turn: %.2f µs at %d entries, %.2f µs at %d; ' .
            'over %d names of the big archive: %.2f µs, %s; %d repetitions of %d calls',
            count($small), median($m['big']) * 1e6, count($big), median($m['small']) * 1e6, count($small), count($wide),
            median($m['big_wide']) * 1e6, fmt_ratio($w), $P['lookup_reps'], $P['lookup_calls'])];
    });

// 14. Misses and directory tests at the same two sizes: settled by the
// name index and the directory set, never by a walk of the entries.
row(14, sprintf("file_exists of missing names, is_dir at %s entries", number_format($P['big'], 0, '.', ' ')),
    "at {$P['small']} entries", '≤ 1.5×',
    function () use ($work, $small, $big, $P) {
        $dirs = fn (array $names) => array_values(array_unique(array_map('dirname', $names)));
        $small_dirs = $dirs($small);
        $big_dirs = $dirs($big);
        // As many directories on each side: the big archive's spread over it.
        $k = max(count($small_dirs), min(count($big_dirs), 25));
        $pick = fn (array $d) => array_map(fn ($i) => $d[intdiv($i * count($d), $k)], range(0, $k - 1));
        $m = archive_measure(['mode' => 'misses', 'reps' => $P['lookup_reps'], 'calls' => $P['lookup_calls'],
            'small' => "$work/small.zqa", 'big' => "$work/big.zqa", 'small_dirs' => $pick($small_dirs),
            'big_dirs' => $pick($big_dirs), 'password' => PASSWORD]);
        $r = array_map(fn ($b, $s) => $b / $s, $m['big'], $m['small']);
        return [fmt_ratio($r), median($r) <= 1.5, sprintf('per call, over %d paths (file_exists of a missing name in an existing and in a missing directory, ' .
            'is_dir of an existing and of a missing directory, in turn): %.2f µs at %d entries, %.2f µs at %d; %d repetitions of %d calls',
            4 * $k, median($m['big']) * 1e6, count($big), median($m['small']) * 1e6, count($small), $P['lookup_reps'], $P['lookup_calls'])];
    });

// 9. Mounting a big archive: one key derivation is the floor.
row(9, sprintf('zqarc_mount of %s entries', number_format($P['big'], 0, '.', ' ')),
    'one derive_key (PBKDF2-HMAC-SHA256, 100 000 iterations, openssl_pbkdf2)', '≤ 3×',
    function () use ($work, $P, $big_create) {
        $m = archive_measure(['mode' => 'mount', 'reps' => $P['mount_reps'], 'big' => "$work/big.zqa", 'password' => PASSWORD]);
        if ($m['entries'] !== $P['big']) throw new RuntimeException("mounted archive lists {$m['entries']} entries");
        $r = array_map(fn ($a, $b) => $a / $b, $m['mount'], $m['derive']);
        return [fmt_ratio($r), median($r) <= 3.0, sprintf('mount %.1f ms, derive %.1f ms; %d repetitions; archive %.1f MiB, made by the tool in %.1f s',
            median($m['mount']) * 1e3, median($m['derive']) * 1e3, $P['mount_reps'], filesize("$work/big.zqa") / 1048576, $big_create)];
    });

// 10. Threads: each thread serves AES requests until the time is up, after
// one warm-up request of its own (its key cache is its own). Plain files in
// the same pairs show how far the engine itself scales on this machine.
$nt = $P['threads'];
$used = min($nt, $cores);
row(10, "threads host, $nt threads, AES files", "1 thread × $nt", sprintf('≥ %.1f× (0.8 × %d cores used)', 0.8 * $used, $used),
    function () use ($module, $work, $digest, $P, $nt, $used) {
        $rate = function (array $h): float {
            $s = 0.0;
            foreach ($h['thread'] as [$n, $ns]) $s += $n / ($ns / 1e9);
            return $s;
        };
        $r = ['aes' => [], 'plain' => []];
        $rates = [];
        $warm_cold = [];
        for ($p = 0; $p < $P['thread_pairs']; $p++) {
            foreach (['aes', 'plain'] as $set) {
                $x = [];
                foreach ($p % 2 ? [$nt, 1] : [1, $nt] as $t) {
                    $h = host($module, [req_expr("$work/ix-$set.php")], [$digest],
                        ['threads' => $t, 'warmup' => 1, 'rounds' => 1000000, 'duration' => $P['thread_seconds']]);
                    $x[$t] = $rate($h);
                    if ($set === 'aes') $warm_cold[] = median($h['req'][0]) / median($h['warm'][0]);
                }
                $r[$set][] = $x[$nt] / $x[1];
                $rates[$set][0][] = $x[1];
                $rates[$set][1][] = $x[$nt];
            }
        }
        $wc = median($warm_cold);
        return [fmt_ratio($r['aes']), median($r['aes']) >= 0.8 * $used,
            sprintf('AES requests/s: %.1f on 1 thread, %.1f on %d; plain files in the same runs: %.1f and %.1f requests/s, %s; ' .
                '%d process pairs of %.1f s%s',
                median($rates['aes'][0]), median($rates['aes'][1]), $nt, median($rates['plain'][0]), median($rates['plain'][1]),
                fmt_ratio($r['plain']), $P['thread_pairs'], $P['thread_seconds'],
                $wc > 0.5 ? sprintf('; a warm AES request costs %.2f× the cold one (keys derived again: this measures PBKDF2)', $wc) : '')];
    });

// 15. What each form of the same code costs a request, opcache off and on:
// the plain tree, the AES tree and an archive of the plain tree (mounted
// once per thread), alternated request by request in one process. opcache
// caches only scripts it can stat on disk (file://, phar://), so an
// archive's files are compiled at every request.
row(15, sprintf('a request of %d files: plain, AES tree, archive; opcache off and on', $na), 'plain files, same opcache', 'reported, ms per request',
    function () use ($module, $opcache, $work, $digest, $arc_digest, $P, $R) {
        $ms = [];
        foreach (['off' => $module, 'on' => $opcache] as $o => $ini) {
            for ($i = 0; $i < $P['runs']; $i++) {
                $h = host($ini, [req_expr("$work/ix-plain.php"), req_expr("$work/ix-aes.php"), req_expr("$work/ix-zqarc.php")],
                    [$digest, $digest, $arc_digest],
                    ['warmup' => 2, 'rounds' => $R, 'duration' => $P['cap'],
                     'setup' => "zqarc_mount('$work/app.zqa', '" . PASSWORD . "')"]);
                foreach ([0 => 'plain', 1 => 'aes', 2 => 'archive'] as $k => $form) $ms[$o][$form][] = median($h['req'][$k]) / 1e6;
            }
        }
        $m = fn ($o, $f) => median($ms[$o][$f]);
        return [sprintf('archive %.1f× / %.1f×', $m('off', 'archive') / $m('off', 'plain'), $m('on', 'archive') / $m('on', 'plain')), null,
            sprintf('median request, opcache off: plain %.2f ms, AES tree %.2f ms, archive %.2f ms; opcache on: plain %.2f ms, AES tree %.2f ms, archive %.2f ms; %d processes each',
                $m('off', 'plain'), $m('off', 'aes'), $m('off', 'archive'), $m('on', 'plain'), $m('on', 'aes'), $m('on', 'archive'), $P['runs'])];
    });

// 20. This module against another build's (ZQ_BENCH_BASE), on the same
// inputs: two processes, alternated pair by pair as in row 1, each running
// AES-tree and archive requests in turn.
if (!empty($opt['base-module'])) {
    $base = ini('base', ['extension=' . $opt['base-module'], 'zqvault.password=' . PASSWORD]);
    row(20, "include of $nf AES files and of $na files through zqarc://", 'the same with the module built from ' . ($opt['base-src'] ?? 'the baseline tree'),
        'reported',
        function () use ($base, $module, $work, $digest, $arc_digest, $P, $R) {
            $r = ['aes' => [], 'archive' => []];
            $ms = [];
            for ($p = 0; $p < $P['pairs']; $p++) {
                $m = [];
                foreach ($p % 2 ? [1, 0] : [0, 1] as $which) {
                    $h = host($which ? $module : $base, [req_expr("$work/ix-aes.php"), req_expr("$work/ix-zqarc.php")],
                        [$digest, $arc_digest], ['warmup' => 2, 'rounds' => $R, 'duration' => $P['cap'],
                        'setup' => "zqarc_mount('$work/app.zqa', '" . PASSWORD . "')"]);
                    $m[$which] = [median($h['req'][0]), median($h['req'][1])];
                    $ms[$which][] = $m[$which];
                }
                $r['aes'][] = $m[1][0] / $m[0][0];
                $r['archive'][] = $m[1][1] / $m[0][1];
            }
            $med = fn ($w, $k) => median(array_column($ms[$w], $k)) / 1e6;
            return [sprintf('AES %s, archive %s', fmt_ratio($r['aes']), fmt_ratio($r['archive'])), null,
                sprintf('median request: AES tree %.2f ms against %.2f ms, archive %.2f ms against %.2f ms; %d process pairs',
                    $med(1, 0), $med(0, 0), $med(1, 1), $med(0, 1), $P['pairs'])];
        });
}

// 11-13. The real application and fresh threads (realapp.php).
realapp_rows($module, $module_key, $P);
realapp_gate_rows($module, $opcache, $P);

// 17. Mounting under a machine key: the derivation is one HKDF, so a mount
// costs its index and little else. Beside it the same entries under a
// password (row 9's archive), one PBKDF2, and an archive of one entry under
// the key, whose mount is everything but the index's size.
row(17, sprintf('zqarc_mount of %s entries under a machine key', number_format($P['big'], 0, '.', ' ')),
    'the same entries under a password', 'one entry under a key ≤ 1 ms',
    function () use ($work, $P) {
        $m = archive_measure(['mode' => 'mount_key', 'reps' => $P['mount_reps'], 'big' => "$work/big.zqa",
            'big_key' => "$work/big-key.zqa", 'one_key' => "$work/one-key.zqa", 'password' => PASSWORD, 'key' => MACHINE_KEY]);
        if ($m['entries'] !== $P['big']) throw new RuntimeException("mounted archive lists {$m['entries']} entries");
        $r = array_map(fn ($a, $b) => $a / $b, $m['mount_key'], $m['mount']);
        $beyond = array_map(fn ($k, $p, $d) => $k - ($p - $d), $m['mount_key'], $m['mount'], $m['derive']);
        return [fmt_ratio($r), median($m['one_key']) <= 1e-3,
            sprintf('mount under the key %.1f ms, under the password %.1f ms, one PBKDF2 %.1f ms (key mount less the password mount\'s index work: %+.2f ms); an archive of one entry under the key mounts in %.3f ms; %d repetitions',
                median($m['mount_key']) * 1e3, median($m['mount']) * 1e3, median($m['derive']) * 1e3, median($beyond) * 1e3,
                median($m['one_key']) * 1e3, $P['mount_reps'])];
    });

// ---------------------------------------------------------------- table

$cpu = 'unknown';
foreach (file('/proc/cpuinfo') ?: [] as $l) {
    if (str_starts_with($l, 'model name')) { $cpu = trim(explode(':', $l, 2)[1]); break; }
}
$mem = 0;
foreach (file('/proc/meminfo') ?: [] as $l) {
    if (str_starts_with($l, 'MemTotal:')) { $mem = (int) preg_replace('/\D/', '', $l); break; }
}
$src = $opt['src'] ?? 'unknown';
$lines = [];
$lines[] = sprintf('zqvault benchmark%s — %s', $smoke ? ' (smoke: tiny sizes, figures not meaningful)' : '', date('Y-m-d H:i T'));
$lines[] = sprintf('machine: %d cores, %s, %.0f GiB; PHP %s%s; module built from %s',
    $cores, $cpu, $mem / 1048576, PHP_VERSION, PHP_ZTS ? ' ZTS' : '', $src);
$lines[] = sprintf('requests run in the embed host, in process (one request = engine startup, include, shutdown); ratios are medians of %d pairs or processes, (min–max) over them',
    max($P['pairs'], $P['runs']));
$lines[] = '';
$lines[] = '| # | measure | baseline | ratio, median (min–max) | goal | met |';
$lines[] = '|---|---|---|---|---|---|';
foreach ($rows as [$id, $m, $b, $r, $g, $met]) $lines[] = "| $id | $m | $b | $r | $g | $met |";
$lines[] = '';
foreach ($rows as [$id, , , , , , $note]) $lines[] = "$id. $note";
$lines[] = '';
$lines[] = sprintf('whole run: %.0f s', microtime(true) - $t0);
$text = implode("\n", $lines) . "\n";
echo $text;
if (!empty($opt['out'])) file_put_contents($opt['out'], $text);
exit($failed ? 1 : 0);
