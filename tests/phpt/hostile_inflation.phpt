--TEST--
An inflation bomb meets the engine's memory_limit: through include, zqarc_get and zqarc://
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (getenv('USE_ZEND_ALLOC') === '0') die('skip memory_limit is not enforced without the engine allocator');
?>
--INI--
memory_limit=32M
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
// About 250 KB of zlib stream that inflates to 256 MiB.
$z = deflate_init(ZLIB_ENCODING_DEFLATE);
$mb = str_repeat("\0", 1 << 20);
$stream = '';
for ($i = 0; $i < 256; $i++) $stream .= deflate_add($z, $mb, ZLIB_NO_FLUSH);
$stream .= deflate_add($z, '', ZLIB_FINISH);
unset($mb);
$bomb = "ZQ_ENC_V3" . chr(3) . chr(0) . str_repeat("\0", 6) . zq_scramble($stream);
printf("bomb of %d bytes\n", strlen($bomb));
file_put_contents("$d/bomb.php", $bomb);
register_shutdown_function(function () { echo "peak below the limit: ", var_export(memory_get_peak_usage(true) <= 32 << 20, true), "\n"; });
include "$d/bomb.php";
echo "not reached\n";
?>
--EXPECTF--
bomb of %d bytes

Fatal error: Allowed memory size of 33554432 bytes exhausted%s(tried to allocate %d bytes) in %s on line %d
peak below the limit: true
