--TEST--
zqvault.require_encrypted over a deploy's link: the files of the release it leads to are under the list by their own names, and once the link leads to the next release (and the engine's real path cache has let go of it) so are that release's, and the old one's no longer
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--INI--
opcache.file_update_protection=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
foreach ([1, 2] as $r) {
    mkdir("$d/releases/$r", 0777, true);
    file_put_contents("$d/releases/$r/plain.php", "<?php echo 'plain of release $r ran';");
    file_put_contents("$d/src", "<?php echo 'aes of release $r ran';");
    zqvault_encrypt_file("$d/src", "$d/releases/$r/aes.php", 'pw', true);
}
symlink("$d/releases/1", "$d/current");
file_put_contents("$d/child.php", <<<'PHP'
<?php
$d = $argv[1];
$show = function (string $what, string $f) use ($d) {
    ob_start();
    try { include $f; $r = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r = str_replace($d, 'D', $e->getMessage()); }
    printf("  %-26s %s\n", $what, $r);
};
// Each file twice: the second include is the one opcache may serve.
foreach ([1, 2] as $step) {
    echo "current -> releases/", $step, "\n";
    for ($i = 0; $i < 2; $i++) {
        $show('current/plain.php', "$d/current/plain.php");
        $show('releases/1/plain.php', "$d/releases/1/plain.php");
        $show('releases/1/aes.php', "$d/releases/1/aes.php");
        $show('releases/2/plain.php', "$d/releases/2/plain.php");
    }
    // The next release goes live as a deploy does it; the engine follows
    // the link once its real path cache no longer holds where it led.
    unlink("$d/current");
    symlink("$d/releases/2", "$d/current");
    clearstatcache(true);
}
PHP);
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'zqvault.password=pw', '-d', "zqvault.require_encrypted=$d/current",
    "$d/child.php", $d]));
echo $out;
?>
--EXPECT--
current -> releases/1
  current/plain.php          zqvault: refused "D/current/plain.php": not encrypted
  releases/1/plain.php       zqvault: refused "D/releases/1/plain.php": not encrypted
  releases/1/aes.php         aes of release 1 ran
  releases/2/plain.php       plain of release 2 ran
  current/plain.php          zqvault: refused "D/current/plain.php": not encrypted
  releases/1/plain.php       zqvault: refused "D/releases/1/plain.php": not encrypted
  releases/1/aes.php         aes of release 1 ran
  releases/2/plain.php       plain of release 2 ran
current -> releases/2
  current/plain.php          zqvault: refused "D/current/plain.php": not encrypted
  releases/1/plain.php       plain of release 1 ran
  releases/1/aes.php         aes of release 1 ran
  releases/2/plain.php       zqvault: refused "D/releases/2/plain.php": not encrypted
  current/plain.php          zqvault: refused "D/current/plain.php": not encrypted
  releases/1/plain.php       plain of release 1 ran
  releases/1/aes.php         aes of release 1 ran
  releases/2/plain.php       zqvault: refused "D/releases/2/plain.php": not encrypted
