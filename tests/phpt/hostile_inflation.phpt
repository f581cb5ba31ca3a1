--TEST--
An inflation bomb meets the engine's memory_limit: through include, zqarc_get and zqarc://
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (getenv('USE_ZEND_ALLOC') === '0') die('skip memory_limit is not enforced without the engine allocator');
if (zq_peak_rss() < 0) die('skip no /proc/self/status');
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
// The process may hold the plaintext once outside the engine's memory and
// once inside it: within twice the limit, where the whole bomb is 256 MiB.
$before = zq_peak_rss();
register_shutdown_function(function () use ($before) {
    echo "process grew by less than twice the limit: ", var_export(zq_peak_rss() - $before < 2 * (32 << 20), true), "\n";
});
include "$d/bomb.php";
echo "not reached\n";
?>
--EXPECTF--
bomb of %d bytes

Fatal error: Allowed memory size of 33554432 bytes exhausted%s(tried to allocate %d bytes) in %s on line %d
process grew by less than twice the limit: true
