--TEST--
zqvault.require_encrypted and the build's list of plain files through a bind mount of the listed directory: a vouched file runs by the other name as by its own, a planted one is refused
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!function_exists('proc_open')) die('skip proc_open needed');
if (!zq_cli()) die('skip the zqvault tool is not built');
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
$d = null;
register_shutdown_function(function () use (&$d) { if ($d) exec('umount ' . escapeshellarg("$d/view") . ' 2>/dev/null'); });
$d = zq_tmpdir();
mkdir("$d/src/sub", 0777, true);
mkdir("$d/view");
file_put_contents("$d/src/aes.php", "<?php echo 'aes ran';");
file_put_contents("$d/src/sub/defaults.php", "<?php echo 'vouched ran';");
file_put_contents("$d/pw", "pw\n");
chmod("$d/pw", 0600);
$p = proc_open([zq_cli(), 'encrypt', "$d/src", '-o', "$d/app", '--aes', '--quiet', '--exclude', 'defaults.php',
                '--password-file', "$d/pw"], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
if (proc_close($p) !== 0) die("encrypt failed\n");
copy("$d/app/sub/defaults.php", "$d/app/sub/planted.php");
exec('mount --bind ' . escapeshellarg("$d/app") . ' ' . escapeshellarg("$d/view"), $o, $rc);
if ($rc !== 0) die("mount failed\n");
file_put_contents("$d/child.php", <<<'PHP'
<?php
foreach ([1, 2] as $round) foreach (['view/sub/defaults.php', 'view/sub/planted.php', 'view/aes.php', 'app/sub/defaults.php'] as $f) {
    ob_start();
    try { include "$argv[1]/$f"; $r = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r = $e->getMessage(); }
    printf("  %d %-22s %s\n", $round, $f, str_replace($argv[1], 'D', $r));
}
PHP);
echo zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '-d', "zqvault.require_encrypted=$d/app", "$d/child.php", $d]))[1];
?>
--EXPECT--
  1 view/sub/defaults.php  vouched ran
  1 view/sub/planted.php   zqvault: refused "D/view/sub/planted.php": not encrypted, and not in the list of plain files
  1 view/aes.php           aes ran
  1 app/sub/defaults.php   vouched ran
  2 view/sub/defaults.php  vouched ran
  2 view/sub/planted.php   zqvault: refused "D/view/sub/planted.php": not encrypted, and not in the list of plain files
  2 view/aes.php           aes ran
  2 app/sub/defaults.php   vouched ran
