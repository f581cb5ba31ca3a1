--TEST--
zqvault.require_encrypted with opcache.file_cache: what a run without the rule left in the file cache never runs under the list; every file under it is refused while the file cache is set, with one start-up warning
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
mkdir("$d/out");
file_put_contents("$d/app/plain.php", "<?php echo 'PLAIN CODE RAN';");
file_put_contents("$d/src", "<?php echo 'aes ran';");
zqvault_encrypt_file("$d/src", "$d/app/aes.php", 'pw', true);
file_put_contents("$d/out/plain.php", "<?php echo 'outside ran';");
file_put_contents("$d/child.php", <<<'PHP'
<?php
foreach (['app/plain.php', 'app/aes.php', 'out/plain.php'] as $f) {
    ob_start();
    try { include "$argv[1]/$f"; $r = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r = $e->getMessage(); }
    printf("  %-14s %s\n", $f, str_replace($argv[1], 'D', $r));
}
PHP);
$modes = ['the file cache beside shared memory' => [], 'opcache.file_cache_only=1' => ['-d', 'opcache.file_cache_only=1']];
$i = 0;
foreach ($modes as $what => $extra) {
    $fc = "$d/fc" . $i++;
    mkdir($fc);
    $run = function (array $rule) use ($d, $fc, $extra) {
        return zq_spawn(array_merge(zq_php(), ['-d', "opcache.file_cache=$fc", '-d', 'zqvault.password=pw',
            '-d', 'display_startup_errors=1', '-d', 'log_errors=0'], $extra, $rule, ["$d/child.php", $d]))[1];
    };
    echo "$what, without the rule:\n", $run([]);
    $files = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($fc, FilesystemIterator::SKIP_DOTS));
    echo "  file cache filled: ", iterator_count($files) > 0 ? 'yes' : 'no', "\n";
    echo "then with it:\n";
    $out = $run(['-d', "zqvault.require_encrypted=$d/app"]);
    $warning = 'zqvault: zqvault.require_encrypted refuses every file under its directories while opcache.file_cache is set: the file cache keeps scripts that no rule judged';
    echo "  start-up warnings: ", substr_count($out, $warning), "\n";
    echo implode("\n", preg_grep('/^  /', explode("\n", $out))), "\n";
}
?>
--EXPECT--
the file cache beside shared memory, without the rule:
  app/plain.php  PLAIN CODE RAN
  app/aes.php    aes ran
  out/plain.php  outside ran
  file cache filled: yes
then with it:
  start-up warnings: 1
  app/plain.php  zqvault: refused "D/app/plain.php": opcache.file_cache is set
  app/aes.php    zqvault: refused "D/app/aes.php": opcache.file_cache is set
  out/plain.php  outside ran
opcache.file_cache_only=1, without the rule:
  app/plain.php  PLAIN CODE RAN
  app/aes.php    aes ran
  out/plain.php  outside ran
  file cache filled: yes
then with it:
  start-up warnings: 1
  app/plain.php  zqvault: refused "D/app/plain.php": opcache.file_cache is set
  app/aes.php    zqvault: refused "D/app/aes.php": opcache.file_cache is set
  out/plain.php  outside ran
