--TEST--
An archive entry that inflates beyond memory_limit ends the request with the engine's memory error
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (getenv('USE_ZEND_ALLOC') === '0') die('skip memory_limit is not enforced without the engine allocator');
if (zq_peak_rss() < 0) die('skip no /proc/self/status');
?>
--INI--
memory_limit=32M
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/tree");
// 256 MiB of zeros: a sparse file on disk, a small sealed entry in the archive.
$f = fopen("$d/tree/zeros.bin", 'w');
ftruncate($f, 256 << 20);
fclose($f);
$p = proc_open([zq_cli(), 'archive', 'create', '--quiet', "$d/a.zqa", "$d/tree"], [], $pipes, null,
               ['ZQVAULT_PASSWORD' => 'pw']);
var_dump(proc_close($p));
unlink("$d/tree/zeros.bin");
var_dump(zqarc_mount("$d/a.zqa", 'pw'), filesize('zqarc://zeros.bin'));
// The same entry read through zqarc:// in a child, whose request it ends.
$child = <<<'PHP'
require $argv[1];
zqarc_mount($argv[2], 'pw');
$before = zq_peak_rss();
register_shutdown_function(function () use ($before) {
    echo "after zqarc://: process grew by less than twice the limit: ",
         var_export(zq_peak_rss() - $before < 2 * (32 << 20), true), "\n";
});
file_get_contents('zqarc://zeros.bin');
echo "not reached\n";
PHP;
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'memory_limit=32M', '-r', $child, __DIR__ . '/zq.inc', "$d/a.zqa"]));
echo trim($out), "\nexit $rc\n";
$which = 'get';
// Within twice the limit (the plaintext outside and inside the engine's
// memory), where the entry is 256 MiB.
$before = zq_peak_rss();
register_shutdown_function(function () use (&$which, $before) {
    echo "after $which: process grew by less than twice the limit: ",
         var_export(zq_peak_rss() - $before < 2 * (32 << 20), true), "\n";
});
$data = zqarc_get('zeros.bin');
echo "not reached\n";
?>
--EXPECTF--
int(0)
bool(true)
int(268435456)
%AFatal error: Allowed memory size of 33554432 bytes exhausted%s(tried to allocate %d bytes) in Command line code on line %d
after zqarc://: process grew by less than twice the limit: true
exit 255

Fatal error: Allowed memory size of 33554432 bytes exhausted%s(tried to allocate %d bytes) in %s on line %d
after get: process grew by less than twice the limit: true
