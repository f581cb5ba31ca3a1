--TEST--
An exception at the module's boundary (every C++ allocation of zqarc_mount, zqarc_get, zqarc_put and the compile hook failing in turn) never reaches the engine, and the engine error it becomes leaves no leak (valgrind)
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (getenv('USE_ZEND_ALLOC') === '0' || getenv('ZQ_SLOW_CHECKER')) die('skip preloads its own operator new and runs its own memory checker');
if (ini_get('opcache.enable_cli') || PHP_DEBUG) die('skip the paths are the same with opcache and in a debug build; once is enough');
exec('c++ --version 2>/dev/null', $o, $rc);
if ($rc !== 0) die('skip no C++ compiler for the preloaded operator new');
exec('valgrind --version 2>/dev/null', $o, $rc);
if ($rc !== 0) die('skip valgrind not installed');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
exec('c++ -shared -fPIC -O1 -Wl,-soname,libzq_throwing_new.so -o ' . escapeshellarg("$d/throwing_new.so") . ' '
     . escapeshellarg(dirname(__DIR__) . '/faults/throwing_new.cpp') . ' -ldl 2>&1', $o, $rc);
if ($rc !== 0) die("cannot build the preload:\n" . implode("\n", $o));

// Names longer than a short std::string holds, so that naming them allocates.
$long = 'a/long/entry/name/beyond/the_small_string.php';
mkdir("$d/tree/" . dirname($long), 0777, true);
file_put_contents("$d/tree/$long", "<?php echo 'entry ran';");
$p = proc_open([zq_cli(), 'archive', 'create', '--quiet', "$d/a.zqa", "$d/tree"], [], $pipes, null, ['ZQVAULT_PASSWORD' => 'pw']);
if (proc_close($p) !== 0) echo "archive create failed\n";
file_put_contents("$d/src.php", "<?php echo 'aes ran';");
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'file-pw', true);

// The operation runs with the Nth allocation from its start failing.
$child = <<<'PHP'
[, $op, $n, $d, $long] = $argv;
copy("$d/a.zqa", "$d/run.zqa");
zqvault_set_password('file-pw');
if ($op !== 'mount') zqarc_mount("$d/run.zqa", 'pw');
putenv("ZQ_THROW_AT=$n");
match ($op) {
    'mount' => zqarc_mount("$d/run.zqa", 'pw'),
    'get' => zqarc_get($long),
    'put' => zqarc_put("another/$long", 'data'),
    'include' => include "$d/aes.php",
};
putenv('ZQ_THROW_AT');
echo "\nend\n";
PHP;
$env = ['LD_PRELOAD' => "$d/throwing_new.so", 'USE_ZEND_ALLOC' => '1', 'ZEND_DONT_UNLOAD_MODULES' => '1',
        'PATH' => getenv('PATH')];
$run = fn(array $prefix, string $op, int $n) => zq_spawn(array_merge($prefix, zq_php(), ['-r', $child, $op, $n, $d, $long]), $env);
$memory_error = fn(string $out) => str_contains($out, 'Fatal error: Out of memory');

$at_boundary = [];
foreach (['mount', 'get', 'put', 'include'] as $op) {
    $unclean = [];
    for ($n = 1; $n < 400; $n++) {
        [$rc, $out] = $run([], $op, $n);
        if (!str_contains($out, 'std::bad_alloc thrown')) break;
        // Ended by the script's own end, or by the engine's memory error;
        // never by the C++ runtime (an exception that reached the engine).
        $clean = ($rc === 0 && str_contains($out, "\nend\n")) || ($rc === 255 && $memory_error($out));
        if (!$clean || str_contains($out, 'terminate called') || str_contains($out, 'internal error')) $unclean[] = $n;
        if ($memory_error($out)) $at_boundary[$op][] = $n;
    }
    printf("%-7s %s allocations failed in turn, unclean ends: %s\n", $op, $n > 1 ? 'all its' : 'no',
           $unclean ? implode(' ', $unclean) : 'none');
}
echo "faults that reached a script function's boundary: ", implode(', ', array_keys($at_boundary)) ?: 'none', "\n";

// Each fault that became the engine's error, and the first of the compile
// hook's (the key memo), under valgrind.
$cases = [['include', 1]];
foreach ($at_boundary as $op => $ns) foreach ($ns as $n) $cases[] = [$op, $n];
$lost_total = 0;
foreach ($cases as [$op, $n]) {
    // Without the synonym, valgrind puts its own operator new in place of
    // the preloaded one.
    [$rc, $out] = $run(['valgrind', '--soname-synonyms=somalloc=nouserintercepts', '--leak-check=full',
                        '--num-callers=8'], $op, $n);
    $lost = fn($kind) => preg_match("/$kind lost: ([\d,]+) bytes/", $out, $m) ? (int)str_replace(',', '', $m[1]) : -1;
    if (!str_contains($out, 'std::bad_alloc thrown') || $lost('definitely') !== 0 || $lost('possibly') !== 0
        || !str_contains($out, 'ERROR SUMMARY: 0 errors')) {
        echo "$op $n under valgrind:\n$out\n";
        $lost_total++;
    }
}
echo count($cases) > 1 ? "under valgrind: " . ($lost_total ? "$lost_total with leaks or errors" : "no leak, no error") . "\n" : "nothing at the boundary\n";
?>
--EXPECT--
mount   all its allocations failed in turn, unclean ends: none
get     all its allocations failed in turn, unclean ends: none
put     all its allocations failed in turn, unclean ends: none
include all its allocations failed in turn, unclean ends: none
faults that reached a script function's boundary: get, put
under valgrind: no leak, no error
