--TEST--
The environment password is read afresh at every include; no password at all passes AES files through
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
    echo var_export($env, true), ': ', $out === $stored ? "stored bytes\n" : $out;
}
?>
--EXPECT--
false: stored bytes
'wrong': stored bytes
'env-pw': decrypted
false: stored bytes
