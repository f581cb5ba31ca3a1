<?php
// Measures on a real application (Debian's PHPUnit 9 with its libraries,
// unpacked by scripts/realapp.sh) and on the first request of a fresh
// thread. Included by run.php, which owns the table; these functions only
// add their rows.
declare(strict_types=1);

// The application's tree in its forms (the tool's scramble and AES trees,
// one archive), and one job file per form: a whole PHPUnit run of
// tests/realapp inside one request, its output captured. A request returns
// the exit status, a digest of the output and its summary line, so that a
// form that ran anything else (a file not decrypted, an include that
// failed) stops the measure.
function realapp_inputs(): array {
    global $opt, $work;
    static $in = null;
    if ($in !== null) return $in;
    $tree = rtrim((string) ($opt['app'] ?? ''), '/');
    if ($tree === '' || !is_file("$tree/usr/share/php/PHPUnit/Autoload.php"))
        throw new RuntimeException('no application tree (--app, made by scripts/realapp.sh --fetch)');
    $config = dirname(__DIR__, 2) . '/tests/realapp/phpunit.xml';
    run(['rm', '-rf', '--', "$work/app-scramble", "$work/app-aes", "$work/app-aes-key", "$work/app-tree.zqa"]);
    $t = microtime(true);
    zqvault_cli(['encrypt', $tree, '-o', "$work/app-scramble", '-q']);
    $ts = microtime(true);
    zqvault_cli(['encrypt', $tree, '-o', "$work/app-aes", '-q', '--aes']);
    $ta = microtime(true);
    zqvault_cli(['encrypt', $tree, '-o', "$work/app-aes-key", '-q', '--aes'], MACHINE_KEY);
    zqvault_cli(['archive', 'create', "$work/app-tree.zqa", $tree, '-q']);
    $files = (int) trim(run(['sh', '-c', 'find "$1" -name "*.php" | wc -l', 'sh', $tree]));
    say(sprintf('application forms made: scramble %.1f s, AES %.1f s, archive %.1f s (%d PHP files)',
        $ts - $t, $ta - $ts, microtime(true) - $ta, $files));
    $in = ['files' => $files, 'aes_seconds' => $ta - $ts, 'job' => []];
    foreach (['plain' => "$tree/", 'scramble' => "$work/app-scramble/", 'aes' => "$work/app-aes/",
              'aes-key' => "$work/app-aes-key/", 'archive' => 'zqarc://'] as $form => $root) {
        $path = "$work/app-job-$form.php";
        file_put_contents($path, "<?php\n" .
            '$root = ' . var_export($root, true) . ";\n" .
            "set_include_path(\$root . 'usr/share/php');\n" .
            "ob_start();\n" .
            "require_once 'PHPUnit/Autoload.php';\n" .
            "\$status = (new PHPUnit\\TextUI\\Command)->run(['phpunit', '--configuration', " . var_export($config, true) . "], false);\n" .
            "\$out = preg_replace('/^Time: .*\$/m', 'Time:', str_replace([\$root, __FILE__], ['<tree>/', '<job>'], ob_get_clean()));\n" .
            "return \$status . ' ' . md5(\$out) . ' ' . (preg_match('/^Tests: .*\$/m', \$out, \$m) ? \$m[0] : 'no summary');\n");
        $in['job'][$form] = req_expr($path);
    }
    return $in;
}

// What the job returns from the plain tree, asked of the host once; every
// form must return the same.
function realapp_expect(string $ini): string {
    static $want = null;
    if ($want !== null) return $want;
    $h = host($ini, [realapp_inputs()['job']['plain']], [null]);
    $want = $h['result'][0];
    if (!str_ends_with($want, ' Tests: 6, Assertions: 7, Failures: 1.') || !str_starts_with($want, '1 '))
        throw new RuntimeException("the plain tree's job returned '$want'");
    return $want;
}

// One key derivation as the module makes it, in ns (the median of three:
// a single one on a busy machine is noise).
function realapp_derive_ns(): float {
    $d = [];
    for ($i = 0; $i < 3; $i++) {
        $t = hrtime(true);
        openssl_pbkdf2(PASSWORD, random_bytes(16), 32, 100000, 'sha256');
        $d[] = hrtime(true) - $t;
    }
    return median($d);
}

function realapp_rows(string $module, string $module_key, array $P): void {
    global $work;

    // A process pays the key derivations on its first request, so that is
    // what is compared: the first request of a process, AES tree against
    // scramble tree, processes alternated three by three (scramble, the tree
    // under a machine key, the tree under a password), each form starting a
    // round in turn. The tree under a key derives with one HKDF per salt and
    // is row 11; the password's PBKDF2 is beside it in row 16. Warm requests
    // are in the note.
    $first = function () use ($module, $module_key, $P): array {
        static $m = null;
        if ($m !== null) return $m;
        $in = realapp_inputs();
        $want = realapp_expect($module);
        $ini = ['scramble' => $module, 'aes-key' => $module_key, 'aes' => $module];
        $forms = array_keys($ini);
        $m = ['cold' => [], 'warm' => [], 'derive' => []];
        for ($p = 0; $p < $P['app_pairs']; $p++) {
            $c = [];
            $w = [];
            for ($i = 0; $i < count($forms); $i++) {
                $form = $forms[($p + $i) % count($forms)];
                $h = host($ini[$form], [$in['job'][$form]], [$want], ['warmup' => 1, 'rounds' => $P['app_rounds'], 'duration' => $P['cap']]);
                $c[$form] = $h['warm'][0][0];
                $w[$form] = median($h['req'][0]);
            }
            $m['cold'][] = $c;
            $m['warm'][] = $w;
            $m['derive'][] = realapp_derive_ns() / 1e6;
        }
        return $m;
    };
    $ratios = fn (array $set, string $a, string $b) => array_map(fn ($x) => $x[$a] / $x[$b], $set);
    $ms = fn (array $set, string $form) => median(array_column($set, $form)) / 1e6;

    row(11, "real application's job (PHPUnit, 6 tests), first request of a process, AES tree under a machine key", 'same, scramble tree', '≤ 1.10×',
        function () use ($first, $ratios, $ms, $P) {
            $m = $first();
            $in = realapp_inputs();
            $r = $ratios($m['cold'], 'aes-key', 'scramble');
            return [fmt_ratio($r), median($r) <= 1.10,
                sprintf('first request: AES under the key %.0f ms, scramble %.0f ms, AES under a password %.0f ms (%s, one PBKDF2 %.1f ms); warm requests (keys kept by the thread): key %s, password %s; %d process triples; %d PHP files in the tree, its AES form made by the tool in %.1f s',
                    $ms($m['cold'], 'aes-key'), $ms($m['cold'], 'scramble'), $ms($m['cold'], 'aes'),
                    fmt_ratio($ratios($m['cold'], 'aes', 'scramble')), median($m['derive']),
                    fmt_ratio($ratios($m['warm'], 'aes-key', 'scramble')), fmt_ratio($ratios($m['warm'], 'aes', 'scramble')),
                    $P['app_pairs'], $in['files'], $in['aes_seconds'])];
        });

    row(16, 'key vs password: the same first request, AES tree under a machine key', 'AES tree under a password', 'reported',
        function () use ($first, $ratios, $ms, $P) {
            $m = $first();
            $r = $ratios($m['cold'], 'aes-key', 'aes');
            // One derivation per process is what the password adds.
            $floor = 1 - median($m['derive']) / $ms($m['cold'], 'aes');
            return [fmt_ratio($r), null,
                sprintf('first request: key %.0f ms, password %.0f ms; one PBKDF2 %.1f ms, so skipping one derivation alone makes %.2f×; %d process triples (row 11)',
                    $ms($m['cold'], 'aes-key'), $ms($m['cold'], 'aes'), median($m['derive']), $floor, $P['app_pairs'])];
        });

    // The job as a command-line run from the tree under a machine key
    // against the same run from the plain tree, the module loaded in both
    // under the same key: a whole process each (engine start-up, the job,
    // shutdown), as a CLI job or cron run pays it, opcache off. The runs
    // alternate pair by pair, each side first in turn, and each prints what
    // the job returns, which must be what the plain tree's first run printed
    // (not the host's: PHPUnit escapes its report for HTML outside the CLI).
    row(21, "real application's job as a CLI run (start to exit), AES tree under a machine key", 'same, plain tree', '≤ 1.25×',
        function () use ($module_key, $P) {
            global $work;
            $in = realapp_inputs();
            $want = null;
            $args = [];
            foreach (file($module_key, FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES) as $line) array_push($args, '-d', $line);
            $cli = [];
            foreach (['plain', 'aes-key'] as $form) {
                file_put_contents("$work/app-cli-$form.php", '<?php echo ' . $in['job'][$form] . ";\n");
                $cli[$form] = array_merge([PHP_BINARY, '-n'], $args, ["$work/app-cli-$form.php"]);
            }
            $r = [];
            $ms = [];
            for ($p = 0; $p < $P['app_pairs'] * 2; $p++) {
                $t = [];
                foreach ($p % 2 ? ['aes-key', 'plain'] : ['plain', 'aes-key'] as $form) {
                    $t0 = hrtime(true);
                    $out = run($cli[$form]);
                    $t[$form] = hrtime(true) - $t0;
                    if ($want === null && $form === 'plain') {
                        if (!str_ends_with($out, ' Tests: 6, Assertions: 7, Failures: 1.') || !str_starts_with($out, '1 '))
                            throw new RuntimeException("the plain tree's CLI run printed '$out'");
                        $want = $out;
                    }
                    if ($out !== $want) throw new RuntimeException("the $form CLI run printed '" . substr($out, 0, 80) . "', not '$want'");
                }
                $r[] = $t['aes-key'] / $t['plain'];
                $ms[] = [$t['aes-key'] / 1e6, $t['plain'] / 1e6];
            }
            return [fmt_ratio($r), median($r) <= 1.25,
                sprintf('median run: AES tree under the key %.0f ms, plain tree %.0f ms; %d process pairs; %d PHP files in the tree',
                    median(array_column($ms, 0)), median(array_column($ms, 1)), count($r), $in['files'])];
        });

    // The archive mounted once per thread, as a server keeps it; plain and
    // archive requests in turn in one process, opcache off.
    row(12, "same job, whole tree in one archive (include of zqarc://…)", 'plain tree, opcache off on both', '≤ 1.30×',
        function () use ($module, $work, $P) {
            $in = realapp_inputs();
            $want = realapp_expect($module);
            $r = [];
            $ms = [];
            for ($i = 0; $i < $P['runs']; $i++) {
                $h = host($module, [$in['job']['plain'], $in['job']['archive']], [$want, $want],
                    ['warmup' => 1, 'rounds' => $P['app_rounds'], 'duration' => $P['cap'],
                     'setup' => "zqarc_mount('$work/app-tree.zqa', '" . PASSWORD . "')"]);
                $r[] = median($h['req'][1]) / median($h['req'][0]);
                $ms[] = [median($h['req'][1]) / 1e6, median($h['req'][0]) / 1e6];
            }
            return [fmt_ratio($r), median($r) <= 1.30, sprintf('median request: archive %.1f ms, plain tree %.1f ms; %d processes',
                median(array_column($ms, 0)), median(array_column($ms, 1)), $P['runs'])];
        });

    // A thread started in a warm process has no keys yet: one derivation for
    // the tree is the floor, measured beside it with openssl_pbkdf2.
    global $files;
    row(13, sprintf('first request of a fresh thread, %d-file AES tree', count($files)), 'a warm request', '≤ 1.50× + one derivation',
        function () use ($module, $work, $P) {
            global $files, $digest;
            $r = [];
            $derive = [];
            $ms = [];
            for ($i = 0; $i < $P['runs']; $i++) {
                $h = host($module, [req_expr("$work/ix-aes.php")], [$digest],
                    ['warmup' => 2, 'rounds' => $P['requests'], 'duration' => $P['cap'], 'fresh' => $P['fresh']]);
                $warm = median($h['req'][0]);
                $fresh = median($h['fresh'][0]);
                $d = realapp_derive_ns();
                $derive[] = $d / $warm;
                $r[] = $fresh / $warm;
                $ms[] = [$fresh / 1e6, $warm / 1e6, $d / 1e6];
            }
            $goal = 1.5 + median($derive);
            return [fmt_ratio($r), median($r) <= $goal,
                sprintf('fresh thread %.1f ms, warm request %.1f ms, one derivation %.1f ms (%.2f warm requests, so the goal is ≤ %.2f×); %d files; %d processes of %d fresh threads',
                    median(array_column($ms, 0)), median(array_column($ms, 1)), median(array_column($ms, 2)), median($derive), $goal,
                    count($files), $P['runs'], $P['fresh'])];
        });
}

// The cost of zqvault.require_encrypted on a warm request of the job from the
// AES tree: the same tree with the rule over it and without, opcache on and
// off. The directive is set at start-up, so each is a process of its own;
// the four run in turn, each starting a round in turn, and each round gives
// one ratio per opcache setting. On a shared 15-core machine,
// `taskset -c 2-14 bash scripts/bench.sh --only 18,19 --set big=2000
// --set pairs=11` gave 1.213× (0.991–1.320) and 1.011× (0.978–1.111); the
// gate's own share of an opcache hit is then mostly its one stat() (see
// docs/rule.md).
function realapp_gate_rows(string $module, string $opcache, array $P): void {
    global $work;
    $measure = function () use ($module, $opcache, $P): array {
        static $m = null;
        if ($m !== null) return $m;
        $in = realapp_inputs();
        $rule = fn (string $ini, string $name) => ini($name, array_merge(
            explode("\n", trim((string) file_get_contents($ini))), ['zqvault.require_encrypted=' . $GLOBALS['work'] . '/app-aes']));
        $ini = ['on-rule' => $rule($opcache, 'opcache-rule'), 'on-free' => $opcache,
                'off-rule' => $rule($module, 'module-rule'), 'off-free' => $module];
        $want = realapp_expect($module);
        $setup = ['on-rule' => true, 'on-free' => true, 'off-rule' => false, 'off-free' => false];
        $cases = array_keys($ini);
        $m = [];
        for ($p = 0; $p < $P['pairs']; $p++) {
            $w = [];
            for ($i = 0; $i < count($cases); $i++) {
                $case = $cases[($p + $i) % count($cases)];
                $o = ['warmup' => 2, 'rounds' => $P['app_rounds'] * 5, 'duration' => $P['cap']];
                // opcache really serving, or the row would measure nothing.
                if ($setup[$case]) $o['setup'] = "opcache_get_status(false)['opcache_enabled'] ?? false";
                $h = host($ini[$case], [$in['job']['aes']], [$want], $o);
                $w[$case] = median($h['req'][0]);
                $w["$case cpu"] = median($h['cpu'][0]);
            }
            $m[] = $w;
        }
        return $m;
    };
    $gate_row = function (string $o, float $goal) use ($measure, $P) {
        return function () use ($measure, $o, $goal, $P) {
            $m = $measure();
            $r = array_map(fn ($x) => $x["$o-rule"] / $x["$o-free"], $m);
            // A shared machine's other work lands in the wall time; the
            // thread's CPU time shows the same ratio with less of it.
            $cpu = array_map(fn ($x) => $x["$o-rule cpu"] / $x["$o-free cpu"], $m);
            return [fmt_ratio($r), median($r) <= $goal,
                sprintf('median warm request: rule on %.3f ms, rule off %.3f ms; in thread CPU time %.3f and %.3f ms, %s; %d process pairs (rows 18 and 19 rotated together)',
                    median(array_column($m, "$o-rule")) / 1e6, median(array_column($m, "$o-free")) / 1e6,
                    median(array_column($m, "$o-rule cpu")) / 1e6, median(array_column($m, "$o-free cpu")) / 1e6,
                    fmt_ratio($cpu), $P['pairs'])];
        };
    };
    row(18, 'the job, warm request from the AES tree, opcache on, zqvault.require_encrypted over the tree', 'same, rule off', '≤ 1.30×',
        $gate_row('on', 1.30));
    row(19, 'the same, opcache off', 'same, rule off', '≤ 1.05×', $gate_row('off', 1.05));
}
