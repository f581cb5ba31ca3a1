--TEST--
Every encrypted-file form loads as its plaintext; plain and short files pass as they are; an empty plaintext runs as an empty file
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$code = '<?php echo "ran ", basename(__FILE__), "\n";';
file_put_contents("$d/plain.php", $code);
file_put_contents("$d/src.php", $code);
$cases = [
    'v2.php' => zq_v2($code),
    'v3-mode0.php' => zq_v3_scramble($code),
    'v3-mode7.php' => zq_v3_scramble($code, 7),
    'short.php' => 'ZQ_ENC_V',       // 8 bytes: not an encrypted file
    'empty-plain.php' => zq_v3_scramble(''),
    'damaged.php' => substr(zq_v3_scramble($code), 0, -3),
];
foreach ($cases as $name => $bytes) file_put_contents("$d/$name", $bytes);
zqvault_encrypt_file("$d/src.php", "$d/fn-scramble.php");
zqvault_encrypt_file("$d/src.php", "$d/fn-aes.php", 'pw', true);
putenv('ZQVAULT_PASSWORD=pw');
foreach (['plain.php', 'v2.php', 'v3-mode0.php', 'v3-mode7.php', 'fn-scramble.php', 'fn-aes.php',
          'short.php', 'empty-plain.php', 'damaged.php'] as $f) {
    $out = zq_run("$d/$f");
    $stored = file_get_contents("$d/$f");
    printf("%-16s %s\n", $f, $out === $stored ? 'passed through as stored' : ($out === '' ? '(no output)' : trim($out)));
}
?>
--EXPECT--
plain.php        ran plain.php
v2.php           ran v2.php
v3-mode0.php     ran v3-mode0.php
v3-mode7.php     ran v3-mode7.php
fn-scramble.php  ran fn-scramble.php
fn-aes.php       ran fn-aes.php
short.php        passed through as stored
empty-plain.php  (no output)
damaged.php      error: zqvault: cannot decrypt "FILE": damaged file
