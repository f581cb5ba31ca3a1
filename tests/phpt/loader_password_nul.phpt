--TEST--
A password is its bytes up to the first zero byte, for the runtime password as for every other
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--ENV--
ZQVAULT_PASSWORD=env-pw
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "decrypted";');
zqvault_encrypt_file("$d/src.php", "$d/pw.php", 'pw', true);
zqvault_encrypt_file("$d/src.php", "$d/pw-nul.php", "pw\0written-with-a-tail", true);
zqvault_encrypt_file("$d/src.php", "$d/env.php", 'env-pw', true);
$cases = [
    // runtime password set         file            
    ["pw\0a tail never used",       'pw.php'],
    ['pw',                          'pw-nul.php'],
    ["pw\0another tail",            'pw-nul.php'],
    ["\0pw: empty, not set",        'env.php'],
];
foreach ($cases as [$runtime, $file]) {
    zqvault_set_password($runtime);
    printf("%-30s %-11s %s\n", json_encode($runtime), $file, zq_run("$d/$file"));
}
?>
--EXPECT--
"pw\u0000a tail never used"    pw.php      decrypted
"pw"                           pw-nul.php  decrypted
"pw\u0000another tail"         pw-nul.php  decrypted
"\u0000pw: empty, not set"     env.php     decrypted
