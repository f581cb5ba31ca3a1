--TEST--
Password order: runtime, then zqvault.password, then ZQVAULT_PASSWORD; a file under another password is refused
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
zqvault.password=ini-pw
--ENV--
ZQVAULT_PASSWORD=env-pw
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "decrypted\n";');
foreach (['runtime-pw', 'ini-pw', 'env-pw', 'other-pw'] as $pw) {
    zqvault_encrypt_file("$d/src.php", "$d/$pw.php", $pw, true);
}
function table(string $d, string $when) {
    echo "-- $when\n";
    foreach (['runtime-pw', 'ini-pw', 'env-pw', 'other-pw'] as $pw) {
        $out = zq_run("$d/$pw.php");
        printf("  %-10s %s\n", $pw, $out === "decrypted\n" ? 'decrypted' :
               ($out === file_get_contents("$d/$pw.php") ? 'stored bytes' : $out));
    }
}
table($d, 'no runtime password: directive wins over environment');
zqvault_set_password('runtime-pw');
table($d, 'runtime password wins');
zqvault_set_password('');
table($d, 'empty runtime password counts as not set');
?>
--EXPECT--
-- no runtime password: directive wins over environment
  runtime-pw error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  ini-pw     decrypted
  env-pw     error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  other-pw   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
-- runtime password wins
  runtime-pw decrypted
  ini-pw     error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env-pw     error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  other-pw   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
-- empty runtime password counts as not set
  runtime-pw error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  ini-pw     decrypted
  env-pw     error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  other-pw   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
