--TEST--
Machine keys: files and an archive made under a key line run and mount; a password file holds a password and a key side by side
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$cli = zq_cli();
$tool = function (array $args, array $env = []) use ($cli) {
    [$rc, $out] = zq_spawn(array_merge([$cli], $args), $env);
    if ($rc !== 0) echo "tool ", $args[0], " failed: $out";
};
$tool(['keygen', '-q', "$d/app.key"]);
printf("key file mode %o\n", fileperms("$d/app.key") & 0777);
$key = trim(file_get_contents("$d/app.key"));

// One tree under the key (the tool), one file under the old password and one
// under the key (the script function).
mkdir("$d/src");
file_put_contents("$d/src/tree.php", '<?php echo "tree\n";');
foreach (['old', 'fn'] as $n) file_put_contents("$d/$n-src.php", "<?php echo \"$n\\n\";");
$tool(['encrypt', '--aes', '-q', '--password-file', "$d/app.key", "$d/src", '-o', "$d/out"]);
zqvault_encrypt_file("$d/old-src.php", "$d/old.php", 'old-pw', true);
zqvault_encrypt_file("$d/fn-src.php", "$d/fn.php", $key, true);
foreach (['out/tree', 'old', 'fn'] as $n) {
    $h = file_get_contents("$d/$n.php", false, null, 0, 17);
    printf("%-8s mode %d derivation %d\n", $n, ord($h[10]), ord($h[11]));
}
file_put_contents("$d/rotation", "old-pw\n$key\n");
chmod("$d/rotation", 0400);

// An archive under the key, made by the tool, written to by the script.
$tool(['archive', 'create', '-q', "$d/app.zqa"], ['ZQVAULT_PASSWORD' => $key]);
echo 'archive version ', ord(file_get_contents("$d/app.zqa", false, null, 8, 1)), "\n";
var_dump(zqarc_mount("$d/app.zqa", $key));
var_dump(zqarc_put('lib/a.php', '<?php echo "from the archive\n";'));
zqarc_unmount();

file_put_contents("$d/child.php", <<<'PHP'
<?php
require $argv[1] . '/zq.inc';
$d = $argv[2];
foreach (['out/tree', 'old', 'fn'] as $n) printf("  %-8s %s\n", $n, trim(zq_run("$d/$n.php")));
PHP);
$child = function (array $settings) use ($d) {
    $cmd = zq_php();
    foreach ($settings as $s) array_push($cmd, '-d', $s);
    [$rc, $out] = zq_spawn(array_merge($cmd, ["$d/child.php", __DIR__, $d]));
    echo $out;
};
echo "-- zqvault.password_file with the old password and the key\n";
$child(["zqvault.password_file=$d/rotation"]);
echo "-- zqvault.password_file with the key alone\n";
$child(["zqvault.password_file=$d/app.key"]);
echo "-- zqvault.password set to the key\n";
$child(["zqvault.password=$key"]);

echo "-- the archive\n";
set_error_handler(function ($no, $msg) use ($d) { echo 'warning: ', str_replace($d, 'D', $msg), "\n"; return true; });
var_dump(zqarc_mount("$d/app.zqa", 'old-pw'));
var_dump(zqarc_mount("$d/app.zqa", $key));
include 'zqarc://lib/a.php';
echo zqarc_get('lib/a.php') === '<?php echo "from the archive\n";' ? "get: same bytes\n" : "get: differs\n";
zqarc_unmount();
// Recorded as a password's archive (version 3, checksum fixed), the key line
// is only a password: the mount is refused.
$a = file_get_contents("$d/app.zqa");
$a[8] = chr(3);
$a = substr($a, 0, 36) . pack('V', crc32(substr($a, 0, 36))) . substr($a, 40);
file_put_contents("$d/v3.zqa", $a);
var_dump(zqarc_mount("$d/v3.zqa", $key));
?>
--EXPECT--
key file mode 400
out/tree mode 1 derivation 1
old      mode 1 derivation 0
fn       mode 1 derivation 1
archive version 4
bool(true)
bool(true)
-- zqvault.password_file with the old password and the key
  out/tree tree
  old      old
  fn       fn
-- zqvault.password_file with the key alone
  out/tree tree
  old      error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  fn       fn
-- zqvault.password set to the key
  out/tree tree
  old      error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  fn       fn
-- the archive
warning: zqarc_mount(): zqarc_mount: cannot open 'D/app.zqa' (wrong password or corrupted archive)
bool(false)
bool(true)
from the archive
get: same bytes
warning: zqarc_mount(): zqarc_mount: cannot open 'D/v3.zqa' (wrong password or corrupted archive)
bool(false)
