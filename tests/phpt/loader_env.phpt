--TEST--
The environment password is read afresh at every include; without it an AES file is refused
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "decrypted\n";');
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'env-pw', true);
$stored = file_get_contents("$d/aes.php");
foreach ([false, 'wrong', 'env-pw', false] as $env) {
    putenv($env === false ? 'ZQVAULT_PASSWORD' : "ZQVAULT_PASSWORD=$env");
    $out = zq_run("$d/aes.php");
    echo var_export($env, true), ': ', $out === $stored ? "stored bytes" : trim($out), "\n";
}
?>
--EXPECT--
false: error: zqvault: cannot decrypt "FILE": no password is set
'wrong': error: zqvault: cannot decrypt "FILE": wrong password or damaged file
'env-pw': decrypted
false: error: zqvault: cannot decrypt "FILE": no password is set
