--TEST--
Under opcache an encrypted file is decrypted once and then served from the cache; a file that could not be decrypted is not cached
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
$show = function ($what) use ($f) {
    $o = zq_run($f);
    printf("%-28s %-50s cached: %s\n", $what, $o === file_get_contents($f) ? 'stored bytes' : trim($o),
           var_export(opcache_is_script_cached($f), true));
};

$put('v1', time() - 100);
zqvault_set_password('pw');
$show('first include');
// With a wrong password the hook could only refuse the file, so getting v1
// shows that the cache served the file without the hook.
zqvault_set_password('wrong');
$show('cached, wrong password');
opcache_invalidate($f, true);
$show('after opcache_invalidate');
$show('again, wrong password');
// Nothing was cached for the refused file: the right password is enough.
zqvault_set_password('pw');
$show('password fixed');
$put('v2', time() - 50);
$show('newer file on disk');
?>
--EXPECT--
first include                v1                                                 cached: true
cached, wrong password       v1                                                 cached: true
after opcache_invalidate     error: zqvault: cannot decrypt "FILE": wrong password or damaged file cached: false
again, wrong password        error: zqvault: cannot decrypt "FILE": wrong password or damaged file cached: false
password fixed               v1                                                 cached: true
newer file on disk           v2                                                 cached: true
