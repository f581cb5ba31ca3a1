--TEST--
zqvault_encrypt_file reads and writes in engine memory: a source too large for memory_limit ends in the engine's memory error, nothing written
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
if (getenv('USE_ZEND_ALLOC') === '0') die('skip memory_limit is not enforced without the engine allocator');
?>
--INI--
memory_limit=16M
--FILE--
<?php
require __DIR__ . '/zq.inc';
// Registered before zq_tmpdir()'s clean-up, so that it runs first.
register_shutdown_function(function () use (&$d) {
    echo "written: ", json_encode(array_map('basename', glob("$d/{big.php,.zqvault-tmp-*}", GLOB_BRACE))), "\n";
});
$d = zq_tmpdir();
// Random bytes hardly compress: input and output each take about their size.
$f = fopen("$d/src.php", 'w');
for ($i = 0; $i < 6; $i++) fwrite($f, random_bytes(1 << 20));
fclose($f);
// 6 MiB in and 6 MiB out fit under 16M.
var_dump(zqvault_encrypt_file("$d/src.php", "$d/fits.php"), filesize("$d/fits.php") > 6 << 20);
$f = fopen("$d/src.php", 'a');
for ($i = 0; $i < 4; $i++) fwrite($f, random_bytes(1 << 20));
fclose($f);
// 10 MiB in fits; 10 MiB more for the output does not.
zqvault_encrypt_file("$d/src.php", "$d/big.php");
echo "not reached\n";
?>
--EXPECTF--
bool(true)
bool(true)

Fatal error: Allowed memory size of 16777216 bytes exhausted%s(tried to allocate %d bytes) in %s on line %d
written: []
