--TEST--
An archive entry that inflates beyond memory_limit ends the request with the engine's memory error
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (getenv('USE_ZEND_ALLOC') === '0') die('skip memory_limit is not enforced without the engine allocator');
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
$which = 'get';
register_shutdown_function(function () use (&$which) {
    echo "after $which: peak below the limit: ", var_export(memory_get_peak_usage(true) <= 32 << 20, true), "\n";
});
$data = zqarc_get('zeros.bin');
echo "not reached\n";
?>
--EXPECTF--
int(0)
bool(true)
int(268435456)

Fatal error: Allowed memory size of 33554432 bytes exhausted%s(tried to allocate %d bytes) in %s on line %d
after get: peak below the limit: true
