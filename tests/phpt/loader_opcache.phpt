--TEST--
Under opcache an encrypted file is decrypted once and then served from the cache; invalidation and timestamps work
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('opcache_get_status') || !ini_get('opcache.enable_cli')) die('skip opcache not enabled'); ?>
--INI--
opcache.enable_cli=1
opcache.validate_timestamps=1
opcache.revalidate_freq=0
opcache.file_update_protection=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$f = "$d/a.php";
$put = function (string $v, int $mtime) use ($d, $f) {
    file_put_contents("$d/src", "<?php echo \"$v\\n\";");
    zqvault_encrypt_file("$d/src", $f, 'pw', true);
    touch($f, $mtime);
    clearstatcache();
};
$show = fn($what) => printf("%-28s %s\n", $what, ($o = zq_run($f)) === file_get_contents($f) ? 'stored bytes' : trim($o));

$put('v1', time() - 100);
zqvault_set_password('pw');
$show('first include');
var_dump(opcache_is_script_cached($f));
// With a wrong password the hook could only pass the stored bytes on, so
// getting v1 shows that the cache served the file without the hook.
zqvault_set_password('wrong');
$show('cached, wrong password');
opcache_invalidate($f, true);
$show('after opcache_invalidate');
// What was compiled from the stored bytes stays cached like any script
// until it is invalidated.
zqvault_set_password('pw');
$show('cached stored bytes');
opcache_invalidate($f, true);
$show('recompiled with password');
$put('v2', time() - 50);
$show('newer file on disk');
?>
--EXPECT--
first include                v1
bool(true)
cached, wrong password       v1
after opcache_invalidate     stored bytes
cached stored bytes          stored bytes
recompiled with password     v1
newer file on disk           v2
