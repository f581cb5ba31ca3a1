--TEST--
zqvault.password_file: read once at start-up, every line tried, its place in the order of sources, never shown
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$cli = zq_cli();
// A roll-out: the new generation under the first password, the old one
// still served under the second. Empty lines and CRLF line ends are what an
// editor may leave; the tool and the module read them alike.
file_put_contents("$d/pw", "\n\r\nnew-gen-pw\r\n\nold-gen-pw\n");
chmod("$d/pw", 0400);
mkdir("$d/src");
file_put_contents("$d/src/new.php", '<?php echo "new\n";');
foreach (['old', 'other', 'env', 'scr'] as $n) file_put_contents("$d/$n-src.php", "<?php echo \"$n\\n\";");
$p = proc_open([$cli, 'encrypt', '--aes', '-q', '--password-file', "$d/pw", "$d/src", '-o', "$d/tool"],
               [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[2]);
proc_close($p);
copy("$d/tool/new.php", "$d/new.php");
zqvault_encrypt_file("$d/old-src.php", "$d/old.php", 'old-gen-pw', true);
zqvault_encrypt_file("$d/other-src.php", "$d/other.php", 'other-pw', true);
zqvault_encrypt_file("$d/env-src.php", "$d/env.php", 'env-pw', true);
zqvault_encrypt_file("$d/scr-src.php", "$d/scr.php");

file_put_contents("$d/child.php", <<<'PHP'
<?php
require $argv[1] . '/zq.inc';
$d = $argv[2];
function table(string $d, string $when): void {
    echo "-- $when\n";
    foreach (['new', 'old', 'other', 'env', 'scr'] as $n) printf("  %-5s %s\n", $n, trim(zq_run("$d/$n.php")));
}
table($d, 'at start');
// The file is gone and another takes its place: nothing is read again.
rename("$d/pw", "$d/pw.moved");
file_put_contents("$d/pw", "other-pw\n");
chmod("$d/pw", 0400);
table($d, 'file replaced after start-up');
zqvault_set_password('other-pw');
table($d, 'runtime password wins');
zqvault_set_password('');
echo 'ini_get: ', ini_get('zqvault.password_file') === "$d/pw" ? 'the path' : ini_get('zqvault.password_file'), "\n";
echo 'ini_set: ', var_export(ini_set('zqvault.password_file', "$d/other"), true), "\n";
ob_start();
phpinfo();
echo serialize([ini_get_all(), ini_get_all('zqvault'), getenv(), $_SERVER, $_ENV]);
$seen = ob_get_clean();
foreach (['new-gen-pw', 'old-gen-pw'] as $pw) echo "$pw shown: ", var_export(str_contains($seen, $pw), true), "\n";
PHP);

$run = function (array $settings, ?array $env = null) use ($d) {
    $cmd = zq_php();
    foreach ($settings as $s) array_push($cmd, '-d', $s);
    [$rc, $out] = zq_spawn(array_merge($cmd, ["$d/child.php", __DIR__, $d]), $env);
    echo str_replace($d, 'DIR', $out);
};
echo "== file alone, ZQVAULT_PASSWORD set too\n";
$run(["zqvault.password_file=$d/pw"], ['ZQVAULT_PASSWORD' => 'env-pw']);
rename("$d/pw.moved", "$d/pw");

echo "== zqvault.password wins over the file\n";
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '-d', 'zqvault.password=old-gen-pw',
    '-r', "require '" . __DIR__ . "/zq.inc'; foreach (['new', 'old'] as \$n) echo \$n, ': ', trim(zq_run('$d/' . \$n . '.php')), PHP_EOL;"]));
echo $out;

echo "== php --ri\n";
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '--ri', 'zqvault']));
preg_match_all('/^zqvault\.password.*$/m', str_replace($d, 'DIR', $out), $m);
echo implode("\n", $m[0]), "\n";
var_dump(str_contains($out, 'gen-pw'));
?>
--EXPECT--
== file alone, ZQVAULT_PASSWORD set too
-- at start
  new   new
  old   old
  other error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  scr   scr
-- file replaced after start-up
  new   new
  old   old
  other error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  scr   scr
-- runtime password wins
  new   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  old   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  other other
  env   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  scr   scr
ini_get: the path
ini_set: false
new-gen-pw shown: false
old-gen-pw shown: false
== zqvault.password wins over the file
new: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
old: old
== php --ri
zqvault.password => not set
zqvault.password_file => DIR/pw (2 passwords loaded)
bool(false)
