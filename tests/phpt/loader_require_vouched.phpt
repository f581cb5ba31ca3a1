--TEST--
zqvault.require_encrypted and the build's list of plain files: a file `zqvault encrypt --aes` copied unchanged runs as it was built; a changed byte, a renamed copy, a moved or added file, and every file under a planted list that does not open are refused (opcache on and off)
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!function_exists('proc_open')) die('skip proc_open needed');
if (!zq_cli()) die('skip the zqvault tool is not built');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$tool = function (array $args) {
    $p = proc_open(array_merge([zq_cli()], $args), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    if (proc_close($p) !== 0) throw new RuntimeException("zqvault failed: $out");
};
$tree = function (string $dir, array $files) {
    foreach ($files as $name => $code) {
        @mkdir(dirname("$dir/$name"), 0777, true);
        file_put_contents("$dir/$name", $code);
    }
};
file_put_contents("$d/pw", "tree password\n");
file_put_contents("$d/other-pw", "another password\n");
chmod("$d/pw", 0600);
chmod("$d/other-pw", 0600);
$tree("$d/src", [
    'lib.php' => "<?php echo 'encrypted lib';",
    'defaults.php' => "<?php echo 'plain defaults';",
    'tpl/view.php' => "<?php echo 'plain view';",
]);
$tool(['encrypt', "$d/src", '-o', "$d/app", '--aes', '--quiet', '--exclude', 'defaults.php', '--exclude', 'tpl/*',
       '--password-file', "$d/pw"]);
// Two more builds, to plant their lists: one under the same password (its
// list opens and names its own file), one under another.
$tree("$d/src2", ['other.php' => "<?php echo 'other tree';"]);
$tool(['encrypt', "$d/src2", '-o', "$d/same-key", '--aes', '--quiet', '--exclude', 'other.php', '--password-file', "$d/pw"]);
$tool(['encrypt', "$d/src2", '-o', "$d/other-key", '--aes', '--quiet', '--exclude', 'other.php', '--password-file', "$d/other-pw"]);
copy("$d/app/.zqvault-plain", "$d/good-list");
// A link from outside to a vouched file, and one inside to a plain copy outside.
symlink("$d/app/defaults.php", "$d/outside-link.php");
copy("$d/app/defaults.php", "$d/outside-copy.php");
symlink("$d/outside-copy.php", "$d/app/inside-link.php");

file_put_contents("$d/child.php", <<<'PHP'
<?php
[, $d, $phase] = $argv;
$on = function_exists('opcache_is_script_cached') && ini_get('opcache.enable') && ini_get('opcache.enable_cli');
$run = function (string $what, string $f) use ($d, $on) {
    $f = "$d/$f";
    ob_start();
    try { include $f; $r = ob_get_clean(); $ran = true; } catch (Error $e) { ob_end_clean(); $r = $e->getMessage(); $ran = false; }
    // With opcache, what runs is cached and what is refused is not; the
    // refused file may still be there from before it was changed.
    $cached = $on ? opcache_is_script_cached($f) : $ran;
    printf("  %-34s %s%s\n", $what, str_replace($d, 'D', $r), $ran && !$cached ? ' (NOT CACHED)' : '');
};
$change = function (string $f, callable $edit) use ($d) {
    $t = filemtime("$d/$f");
    file_put_contents("$d/$f", $edit(file_get_contents("$d/$f")));
    touch("$d/$f", $t);  // opcache would not see it by its time
    clearstatcache();
};
if ($phase === 'list') {
    $run('a vouched file', 'app/defaults.php');
    $run('an encrypted file', 'app/lib.php');
    $run('the vouched file again', 'app/defaults.php');
    exit;
}
$run('an encrypted file', 'app/lib.php');
$run('a vouched file', 'app/defaults.php');
$run('a vouched file again', 'app/defaults.php');
$run('a vouched file in a directory', 'app/tpl/view.php');
$run('a link from outside to it', 'outside-link.php');
$run('a link inside to a copy outside', 'app/inside-link.php');
copy("$d/app/defaults.php", "$d/app/copy.php");
$run('a renamed copy', 'app/copy.php');
copy("$d/app/tpl/view.php", "$d/app/view.php");
$run('a copy moved up a directory', 'app/view.php');
file_put_contents("$d/app/added.php", "<?php echo 'added later';");
$run('a file added later', 'app/added.php');
$change('app/tpl/view.php', fn ($s) => str_replace('plain view', 'plain VIEW', $s));
$run('a byte changed, same size and time', 'app/tpl/view.php');
$change('app/tpl/view.php', fn ($s) => str_replace('plain VIEW', 'plain view', $s));
$run('the byte put back', 'app/tpl/view.php');
PHP);
foreach (['opcache.enable_cli=1' => '1', 'opcache.enable_cli=0' => '0'] as $what => $enable) {
    echo "$what\n";
    file_put_contents("$d/app/tpl/view.php", "<?php echo 'plain view';");
    @unlink("$d/log");
    $child = function (string $phase) use ($d, $enable) {
        echo zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '-d', "zqvault.require_encrypted=$d/app",
            '-d', "opcache.enable_cli=$enable", '-d', 'opcache.file_update_protection=0', '-d', 'opcache.revalidate_freq=60',
            '-d', 'log_errors=1', '-d', "error_log=$d/log", "$d/child.php", $d, $phase]))[1];
    };
    copy("$d/good-list", "$d/app/.zqvault-plain");
    $child('files');
    foreach (['an unsealed list' => "ZQPLAIN1\0\0\0\0", 'a list under another key' => "$d/other-key/.zqvault-plain",
              'a list of another tree, same key' => "$d/same-key/.zqvault-plain", 'the list put back' => "$d/good-list",
              'no list' => null] as $state => $list) {
        if ($list === null) unlink("$d/app/.zqvault-plain");
        elseif (is_file($list)) copy($list, "$d/app/.zqvault-plain");
        else file_put_contents("$d/app/.zqvault-plain", $list);
        echo "$state:\n";
        $child('list');
    }
    foreach (file("$d/log") as $line) if (str_contains($line, 'cannot use')) echo '  log: ', str_replace($d, 'D', preg_replace('/^\[[^]]*\] /', '', $line));
}
?>
--EXPECT--
opcache.enable_cli=1
  an encrypted file                  encrypted lib
  a vouched file                     plain defaults
  a vouched file again               plain defaults
  a vouched file in a directory      plain view
  a link from outside to it          plain defaults
  a link inside to a copy outside    zqvault: refused "D/app/inside-link.php": not encrypted
  a renamed copy                     zqvault: refused "D/app/copy.php": not encrypted, and not in the list of plain files
  a copy moved up a directory        zqvault: refused "D/app/view.php": not encrypted, and not in the list of plain files
  a file added later                 zqvault: refused "D/app/added.php": not encrypted, and not in the list of plain files
  a byte changed, same size and time zqvault: refused "D/app/tpl/view.php": not encrypted, and changed since the build listed it
  the byte put back                  plain view
an unsealed list:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
a list under another key:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
a list of another tree, same key:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and not in the list of plain files
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and not in the list of plain files
the list put back:
  a vouched file                     plain defaults
  an encrypted file                  encrypted lib
  the vouched file again             plain defaults
no list:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted
  log: zqvault: cannot use "D/app/.zqvault-plain": damaged file
  log: zqvault: cannot use "D/app/.zqvault-plain": wrong password or damaged file
opcache.enable_cli=0
  an encrypted file                  encrypted lib
  a vouched file                     plain defaults
  a vouched file again               plain defaults
  a vouched file in a directory      plain view
  a link from outside to it          plain defaults
  a link inside to a copy outside    zqvault: refused "D/app/inside-link.php": not encrypted
  a renamed copy                     zqvault: refused "D/app/copy.php": not encrypted, and not in the list of plain files
  a copy moved up a directory        zqvault: refused "D/app/view.php": not encrypted, and not in the list of plain files
  a file added later                 zqvault: refused "D/app/added.php": not encrypted, and not in the list of plain files
  a byte changed, same size and time zqvault: refused "D/app/tpl/view.php": not encrypted, and changed since the build listed it
  the byte put back                  plain view
an unsealed list:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
a list under another key:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and the list of plain files does not open
a list of another tree, same key:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted, and not in the list of plain files
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted, and not in the list of plain files
the list put back:
  a vouched file                     plain defaults
  an encrypted file                  encrypted lib
  the vouched file again             plain defaults
no list:
  a vouched file                     zqvault: refused "D/app/defaults.php": not encrypted
  an encrypted file                  encrypted lib
  the vouched file again             zqvault: refused "D/app/defaults.php": not encrypted
  log: zqvault: cannot use "D/app/.zqvault-plain": damaged file
  log: zqvault: cannot use "D/app/.zqvault-plain": wrong password or damaged file
