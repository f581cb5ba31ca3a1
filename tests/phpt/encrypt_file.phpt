--TEST--
zqvault_encrypt_file: modes, warnings, and a destination that is never lost
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "ok\n";');
file_put_contents("$d/empty.php", '');
file_put_contents("$d/magic-only.php", 'ZQ_ENC_V2');
file_put_contents("$d/v3.php", zq_v3_scramble('<?php echo 1;'));
$mode = fn($f) => is_file($f) ? ord(file_get_contents($f)[10]) : 'none';

echo "-- modes\n";
$calls = [
    'two args' => ["$d/src.php", "$d/m1"],
    'aes, password' => ["$d/src.php", "$d/m2", 'pw', true],
    'aes, null' => ["$d/src.php", "$d/m3", null, true],
    'aes, empty' => ["$d/src.php", "$d/m4", '', true],
    'aes, NUL first' => ["$d/src.php", "$d/m5", "\0pw", true],
    'password, no aes' => ["$d/src.php", "$d/m6", 'pw'],
];
foreach ($calls as $what => $args) {
    $r = zqvault_encrypt_file(...$args);
    printf("%-17s %s mode=%s\n", $what, var_export($r, true), $mode($args[1]));
}
$r = zqvault_encrypt_file(source: "$d/src.php", dest: "$d/m7", use_aes: true);
printf("%-17s %s mode=%s\n", 'named, skip pw', var_export($r, true), $mode("$d/m7"));

echo "-- failures\n";
file_put_contents("$d/keep", 'precious');
foreach ([["$d/missing.php", "$d/keep"], ["$d/empty.php", "$d/keep"], ["$d/magic-only.php", "$d/keep"],
          ["$d/v3.php", "$d/keep"], ["$d/src.php", "$d/no/such/dir/out"]] as [$s, $t]) {
    var_dump(zqvault_encrypt_file($s, $t));
}
var_dump(file_get_contents("$d/keep"));
var_dump(glob("$d/.zqvault-tmp-*"));

echo "-- in place, permissions kept\n";
copy("$d/src.php", "$d/self.php");
chmod("$d/self.php", 0640);
var_dump(zqvault_encrypt_file("$d/self.php", "$d/self.php"));
clearstatcache();
printf("%o %s\n", fileperms("$d/self.php") & 0777, substr(file_get_contents("$d/self.php"), 0, 9));
include "$d/self.php";

echo "-- arguments\n";
foreach ([["$d/src.php"], ["$d/src.php", "$d/x", null, false, false, 6], ["$d/src\0.php", "$d/x"], ["$d/src.php", "$d/x\0y"]] as $args) {
    try { zqvault_encrypt_file(...$args); } catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(), "\n"; }
}
var_dump(file_exists("$d/x"));
try { zqvault_version(1); } catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(), "\n"; }
var_dump(zqvault_version(), zqvault_set_password(''), zqvault_set_password("any\0bytes"));
?>
--EXPECTF--
-- modes
two args          true mode=0
aes, password     true mode=1
aes, null         true mode=0
aes, empty        true mode=0
aes, NUL first    true mode=0
password, no aes  true mode=0
named, skip pw    true mode=0
-- failures

Warning: zqvault_encrypt_file(): zqvault_encrypt_file: cannot read '%s/missing.php' (No such file or directory) in %s on line %d
bool(false)

Warning: zqvault_encrypt_file(): zqvault_encrypt_file: encryption failed (empty input) in %s on line %d
bool(false)

Warning: zqvault_encrypt_file(): zqvault_encrypt_file: '%s/magic-only.php' is already encrypted in %s on line %d
bool(false)

Warning: zqvault_encrypt_file(): zqvault_encrypt_file: '%s/v3.php' is already encrypted in %s on line %d
bool(false)

Warning: zqvault_encrypt_file(): zqvault_encrypt_file: cannot create '%s/no/such/dir/out' (No such file or directory) in %s on line %d
bool(false)
string(8) "precious"
array(0) {
}
-- in place, permissions kept
bool(true)
640 ZQ_ENC_V3
ok
-- arguments
ArgumentCountError: zqvault_encrypt_file() expects at least 2 arguments, 1 given
ArgumentCountError: zqvault_encrypt_file() expects at most 5 arguments, 6 given
ValueError: zqvault_encrypt_file(): Argument #1 ($source) must not contain any null bytes
ValueError: zqvault_encrypt_file(): Argument #2 ($dest) must not contain any null bytes
bool(false)
ArgumentCountError: zqvault_version() expects exactly 0 arguments, 1 given
string(5) "3.0.0"
bool(true)
bool(true)
