--TEST--
zqvault.require_encrypted by identity: a listed directory reached by another name (a bind mount of the tree) is the same directory, and a plain file there is refused
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
if (!function_exists('proc_open')) die('skip proc_open needed');
if (trim((string)shell_exec('id -u')) !== '0') die('skip mounting needs root');
$t = sys_get_temp_dir() . '/zq-bind-probe-' . getmypid();
@mkdir("$t/a", 0700, true); @mkdir("$t/b", 0700, true);
exec('mount --bind ' . escapeshellarg("$t/a") . ' ' . escapeshellarg("$t/b") . ' 2>/dev/null', $o, $rc);
if ($rc === 0) exec('umount ' . escapeshellarg("$t/b"));
@rmdir("$t/a"); @rmdir("$t/b"); @rmdir($t);
if ($rc !== 0) die('skip mount --bind is not allowed here');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
// Unmounted before the temporary tree is removed (shutdown functions run in
// the order they were registered).
$d = null;
register_shutdown_function(function () use (&$d) { if ($d) exec('umount ' . escapeshellarg("$d/view") . ' 2>/dev/null'); });
$d = zq_tmpdir();
foreach (['app/sub', 'view', 'out'] as $sub) mkdir("$d/$sub", 0777, true);
file_put_contents("$d/app/plain.php", "<?php echo 'PLAIN CODE RAN';");
file_put_contents("$d/app/sub/plain.php", "<?php echo 'PLAIN CODE RAN in sub';");
file_put_contents("$d/src", "<?php echo 'aes ran';");
zqvault_encrypt_file("$d/src", "$d/app/aes.php", 'pw', true);
file_put_contents("$d/out/plain.php", "<?php echo 'outside ran';");
exec('mount --bind ' . escapeshellarg("$d/app") . ' ' . escapeshellarg("$d/view"), $o, $rc);
if ($rc !== 0) die("mount failed\n");
file_put_contents("$d/child.php", <<<'PHP'
<?php
// Twice: the second round comes from what the first one remembered.
foreach ([1, 2] as $round) foreach (['view/plain.php', 'view/sub/plain.php', 'view/aes.php', 'app/plain.php', 'out/plain.php'] as $f) {
    ob_start();
    try { include "$argv[1]/$f"; $r = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r = $e->getMessage(); }
    printf("  %d %-19s %s\n", $round, $f, str_replace($argv[1], 'D', $r));
}
PHP);
echo zq_spawn(array_merge(zq_php(), ['-d', 'zqvault.password=pw', '-d', "zqvault.require_encrypted=$d/app", "$d/child.php", $d]))[1];
// The main script by the other name.
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'zqvault.password=pw', '-d', "zqvault.require_encrypted=$d/app", "$d/view/plain.php"]));
echo "main script by the other name: exit $rc: ", str_replace($d, 'D', trim(preg_replace('/\s+/', ' ', $out))), "\n";
?>
--EXPECT--
  1 view/plain.php      zqvault: refused "D/view/plain.php": not encrypted
  1 view/sub/plain.php  zqvault: refused "D/view/sub/plain.php": not encrypted
  1 view/aes.php        aes ran
  1 app/plain.php       zqvault: refused "D/app/plain.php": not encrypted
  1 out/plain.php       outside ran
  2 view/plain.php      zqvault: refused "D/view/plain.php": not encrypted
  2 view/sub/plain.php  zqvault: refused "D/view/sub/plain.php": not encrypted
  2 view/aes.php        aes ran
  2 app/plain.php       zqvault: refused "D/app/plain.php": not encrypted
  2 out/plain.php       outside ran
main script by the other name: exit 255: Fatal error: zqvault: refused "D/view/plain.php": not encrypted in Unknown on line 0
