--TEST--
zqvault.require_encrypted trusts only the server's passwords (zqvault.password, zqvault.password_file): a runtime or environment password never decides what runs under the list, and still works outside it
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/app");
mkdir("$d/out");
file_put_contents("$d/pw", "site-pw\n");
chmod("$d/pw", 0400);
$enc = function (string $path, string $name, string $pw) use ($d) {
    file_put_contents("$d/src", "<?php echo '$name ran';");
    zqvault_encrypt_file("$d/src", "$d/$path", $pw, true);
};
$enc('app/site.php', 'site', 'site-pw');
$enc('app/planted.php', 'PLANTED', 'attacker-pw');
$enc('out/theirs.php', 'outside', 'attacker-pw');
file_put_contents("$d/child.php", <<<'PHP'
<?php
[, $d, $how] = $argv;
if ($how === 'runtime') zqvault_set_password('attacker-pw');
if ($how === 'putenv') putenv('ZQVAULT_PASSWORD=attacker-pw');
$r = [];
// Twice: what the first include left (a key memo, opcache) changes nothing.
foreach ([1, 2] as $round) foreach (['app/planted.php', 'app/site.php', 'out/theirs.php'] as $f) {
    ob_start();
    try { include "$d/$f"; $r[$f] = ob_get_clean(); } catch (Error $e) { ob_end_clean(); $r[$f] = str_replace($d, 'D', $e->getMessage()); }
}
foreach ($r as $f => $out) printf("  %-16s %s\n", $f, $out);
PHP);
// Outside the list the sources keep their order: the environment counts only
// when the server sets no password.
$server = ['password_file' => ['-d', "zqvault.password_file=$d/pw"], 'password' => ['-d', 'zqvault.password=site-pw'], 'none' => []];
$cases = [
    'runtime password' => ['runtime', null],
    'putenv()' => ['putenv', null],
    'environment at start' => ['none', ['ZQVAULT_PASSWORD' => 'attacker-pw']],
];
foreach ($server as $sname => $sargs) foreach ($cases as $what => [$how, $env]) {
    echo "server: $sname, attacker: $what\n";
    echo zq_spawn(array_merge(zq_php(), $sargs, ['-d', "zqvault.require_encrypted=$d/app", "$d/child.php", $d, $how]), $env)[1];
}
?>
--EXPECT--
server: password_file, attacker: runtime password
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   outside ran
server: password_file, attacker: putenv()
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   zqvault: cannot decrypt "D/out/theirs.php": wrong password or damaged file
server: password_file, attacker: environment at start
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   zqvault: cannot decrypt "D/out/theirs.php": wrong password or damaged file
server: password, attacker: runtime password
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   outside ran
server: password, attacker: putenv()
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   zqvault: cannot decrypt "D/out/theirs.php": wrong password or damaged file
server: password, attacker: environment at start
  app/planted.php  zqvault: refused "D/app/planted.php": wrong password or damaged file
  app/site.php     site ran
  out/theirs.php   zqvault: cannot decrypt "D/out/theirs.php": wrong password or damaged file
server: none, attacker: runtime password
  app/planted.php  zqvault: refused "D/app/planted.php": no password is set
  app/site.php     zqvault: refused "D/app/site.php": no password is set
  out/theirs.php   outside ran
server: none, attacker: putenv()
  app/planted.php  zqvault: refused "D/app/planted.php": no password is set
  app/site.php     zqvault: refused "D/app/site.php": no password is set
  out/theirs.php   outside ran
server: none, attacker: environment at start
  app/planted.php  zqvault: refused "D/app/planted.php": no password is set
  app/site.php     zqvault: refused "D/app/site.php": no password is set
  out/theirs.php   outside ran