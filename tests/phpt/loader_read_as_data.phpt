--TEST--
Functions that read a PHP file as data (php_strip_whitespace, highlight_file, token_get_all over file_get_contents) get an encrypted file's stored bytes, never its plaintext, even with its password set
--EXTENSIONS--
zqvault
tokenizer
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
// The marker is in a string (which php_strip_whitespace keeps) and in a
// comment (which it strips), so either would show through.
file_put_contents("$d/src.php", "<?php\n/* zq-marker-comment */\n\$settings = ['colour' => 'zq-marker-string'];\nreturn \$settings;\n");
zqvault_encrypt_file("$d/src.php", "$d/scramble.php");
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'pw-data', true);
zqvault_set_password('pw-data');

$readers = [
    'php_strip_whitespace' => fn($f) => php_strip_whitespace($f),
    'highlight_file' => fn($f) => highlight_file($f, true),
    'show_source' => function ($f) { ob_start(); show_source($f); return ob_get_clean(); },
    'token_get_all' => fn($f) => implode('', array_map(fn($t) => is_array($t) ? $t[1] : $t,
                                                         token_get_all(file_get_contents($f)))),
];
// The plain file, to show each reader does see a marker where there is one.
foreach ($readers as $what => $read) {
    printf("%-20s plain     marker %s\n", $what, str_contains($read("$d/src.php"), 'zq-marker-string') ? 'shown' : 'absent');
}
foreach (['scramble', 'aes'] as $form) {
    $f = "$d/$form.php";
    $stored = file_get_contents($f);
    foreach ($readers as $what => $read) {
        $got = $read($f);
        printf("%-20s %-9s marker %s, magic %s%s\n", $what, $form,
               str_contains($got, 'zq-marker') ? 'SHOWN' : 'absent',
               str_contains($got, 'ZQ_ENC_V3') ? 'present' : 'ABSENT',
               $got === $stored ? ', the stored bytes' : '');
    }
    // The same file still runs decrypted when included.
    printf("include              %-9s %s\n", $form, (include $f)['colour']);
}
?>
--EXPECT--
php_strip_whitespace plain     marker shown
highlight_file       plain     marker shown
show_source          plain     marker shown
token_get_all        plain     marker shown
php_strip_whitespace scramble  marker absent, magic present, the stored bytes
highlight_file       scramble  marker absent, magic present
show_source          scramble  marker absent, magic present
token_get_all        scramble  marker absent, magic present, the stored bytes
include              scramble  zq-marker-string
php_strip_whitespace aes       marker absent, magic present, the stored bytes
highlight_file       aes       marker absent, magic present
show_source          aes       marker absent, magic present
token_get_all        aes       marker absent, magic present, the stored bytes
include              aes       zq-marker-string
