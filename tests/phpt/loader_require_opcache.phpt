--TEST--
zqvault.require_encrypted under opcache: a refused file is never cached; a file replaced on disk is judged before opcache serves anything for it, and a cached one runs only while the file on disk passes
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('opcache_get_status') || !ini_get('opcache.enable_cli')) die('skip opcache not enabled'); ?>
--INI--
opcache.enable_cli=1
opcache.file_update_protection=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/app");
file_put_contents("$d/child.php", <<<'PHP'
<?php
$d = $argv[1];
$f = "$d/app/page.php";
$put = function (string $v, bool $aes, int $age) use ($d, $f) {
    file_put_contents("$d/src", "<?php echo '$v';");
    if ($aes) zqvault_encrypt_file("$d/src", $f, 'pw', true); else copy("$d/src", $f);
    touch($f, time() - $age);
    clearstatcache();
};
$show = function (string $what) use ($d, $f) {
    ob_start();
    try { include $f; $r = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r = str_replace($d, 'D', $e->getMessage()); }
    printf("  %-28s %-48s cached: %s\n", $what, $r, var_export(opcache_is_script_cached($f), true));
};
$put('v1 aes', true, 100);
$show('AES file');
$put('planted plain', false, 50);
$show('replaced by a plain file');
$put('v2 aes', true, 20);
$show('replaced by AES again');
PHP);
foreach (['validate_timestamps=1 revalidate_freq=0' => ['1', '0'], 'validate_timestamps=0' => ['0', '0']] as $what => [$v, $f]) {
    echo "$what\n";
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'zqvault.password=pw', '-d', "zqvault.require_encrypted=$d/app",
        '-d', "opcache.validate_timestamps=$v", '-d', "opcache.revalidate_freq=$f", "$d/child.php", $d]));
    echo $out;
}
?>
--EXPECT--
validate_timestamps=1 revalidate_freq=0
  AES file                     v1 aes                                           cached: true
  replaced by a plain file     zqvault: refused "D/app/page.php": not encrypted cached: false
  replaced by AES again        v2 aes                                           cached: true
validate_timestamps=0
  AES file                     v1 aes                                           cached: true
  replaced by a plain file     zqvault: refused "D/app/page.php": not encrypted cached: true
  replaced by AES again        v1 aes                                           cached: true
