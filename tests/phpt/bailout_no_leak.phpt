--TEST--
A memory_limit fatal while a plaintext is made (include, zqarc_get, zqarc://) leaves nothing of the module's behind (valgrind)
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (getenv('USE_ZEND_ALLOC') === '0' || getenv('ZQ_SLOW_CHECKER')) die('skip runs its own memory checker');
if (ini_get('opcache.enable_cli') || PHP_DEBUG) die('skip the paths are the same with opcache and in a debug build; once is enough');
exec('valgrind --version 2>/dev/null', $o, $rc);
if ($rc !== 0) die('skip valgrind not installed');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
// Plaintexts that compress well: 8 MiB for a heap whose held memory is far
// above its use, 1.5 MiB for a heap with only small holes left.
$text = fn(int $n) => "<?php /*" . substr(str_repeat(implode(' ', range(1000, 1999)), intdiv($n, 4999) + 1), 0, $n) . "*/ echo 'ran';";
mkdir("$d/tree");
foreach (['fragmented' => 8 << 20, 'holes' => 3 << 19] as $heap => $n) {
    file_put_contents("$d/tree/$heap.php", $text($n));
    zqvault_encrypt_file("$d/tree/$heap.php", "$d/$heap.php");
}
$p = proc_open([zq_cli(), 'archive', 'create', '--quiet', "$d/a.zqa", "$d/tree"], [], $pipes, null, ['ZQVAULT_PASSWORD' => 'pw']);
if (proc_close($p) !== 0) echo "archive create failed\n";

$child = <<<'PHP'
[, $how, $heap, $d] = $argv;
zqarc_mount("$d/a.zqa", 'pw');
$keep = [];
if ($heap === 'fragmented') {
    // What is in use is about 4 MiB, what the heap holds about 18 MiB.
    for ($i = 0; $i < 2048; $i++) $keep[] = str_repeat('x', 8000);
    for ($i = 0; $i < 2048; $i++) if ($i % 4) unset($keep[$i]);
    ini_set('memory_limit', '24M');
} else {
    // Every other 64 KiB block freed: room for small blocks, none for 1.5
    // MiB in one piece, and the limit at what the heap holds.
    for ($i = 0; $i < 512; $i++) $keep[] = str_repeat('x', 60000);
    for ($i = 0; $i < 512; $i += 2) unset($keep[$i]);
    ini_set('memory_limit', (string)memory_get_usage(true));
}
echo "heap holds ", memory_get_usage(true) >> 20, " MiB, uses ", memory_get_usage() >> 20, " MiB\n";
if ($how === 'include') include "$d/$heap.php";
elseif ($how === 'zqarc_get') zqarc_get("$heap.php");
else file_get_contents("zqarc://$heap.php");
echo "not reached\n";
PHP;
foreach (['fragmented', 'holes'] as $heap) {
    foreach (['include', 'zqarc_get', 'zqarc://'] as $how) {
        $cmd = array_merge(['valgrind', '--leak-check=full', '--num-callers=4'], zq_php(),
                           ['-r', $child, $how, $heap, $d]);
        [$rc, $out] = zq_spawn($cmd, ['USE_ZEND_ALLOC' => '1', 'ZEND_DONT_UNLOAD_MODULES' => '1', 'PATH' => getenv('PATH')]);
        $lost = fn($kind) => preg_match("/$kind lost: ([\d,]+) bytes/", $out, $m) ? (int)str_replace(',', '', $m[1]) : 0;
        printf("%-10s %-9s memory error: %s, definitely lost: %d bytes, possibly lost: %d bytes\n", $heap, $how,
               var_export(str_contains($out, 'Allowed memory size of'), true), $lost('definitely'), $lost('possibly'));
        if (getenv('ZQ_SHOW_CHILD')) echo $out;
    }
}
?>
--EXPECT--
fragmented include   memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
fragmented zqarc_get memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
fragmented zqarc://  memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
holes      include   memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
holes      zqarc_get memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
holes      zqarc://  memory error: true, definitely lost: 0 bytes, possibly lost: 0 bytes
