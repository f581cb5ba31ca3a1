--TEST--
A file with an encrypted-file magic that cannot be decrypted ends the include with an Error giving the first reason; none of its bytes reach the output
--EXTENSIONS--
zqvault
--ENV--
ZQVAULT_PASSWORD=
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$code = '<?php echo "ran\n";';
file_put_contents("$d/src.php", $code);
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'pw', true);
$aes = file_get_contents("$d/aes.php");
$v3 = "ZQ_ENC_V3" . chr(3);
$cases = [
    // [bytes, password]
    'v2, empty body'            => ['ZQ_ENC_V2', 'pw'],
    'v3, header cut short'      => [$v3 . chr(0) . "\0\0", 'pw'],
    'v3 scramble, empty body'   => [$v3 . chr(0) . str_repeat("\0", 6), 'pw'],
    'v3 scramble, broken stream' => [$v3 . chr(0) . str_repeat("\0", 6) . zq_scramble('not a zlib stream'), 'pw'],
    'v3 scramble, stream cut'   => [substr(zq_v3_scramble($code), 0, -4), 'pw'],
    'aes, cut inside the header, no password' => [substr($aes, 0, 40), null],
    'aes, no ciphertext'        => [substr($aes, 0, 61), 'pw'],
    'aes, no password'          => [$aes, null],
    'aes, wrong password'       => [$aes, 'other'],
    'aes, ciphertext altered'   => [substr($aes, 0, -1) . chr(ord($aes[-1]) ^ 1), 'pw'],
    'aes, right password'       => [$aes, 'pw'],
];
foreach ($cases as $what => [$bytes, $pw]) {
    zqvault_set_password($pw ?? '');
    file_put_contents("$d/case.php", $bytes);
    printf("%-42s %s\n", $what, trim(zq_run("$d/case.php")));
}

// The message names the file as the script did; require fails the same way.
chdir($d);
zqvault_set_password('');
foreach (['include', 'require'] as $how) {
    try {
        $how === 'include' ? include 'aes.php' : require './aes.php';
    } catch (Error $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}

// Uncaught, as the main script or included: the usual fatal error, exit
// status 255, and not a byte of the file in the output.
file_put_contents("$d/main.php", '<?php echo "before\n"; include "aes.php"; echo "after\n";');
foreach (['aes.php', 'main.php'] as $script) {
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'display_errors=1', "$d/$script"]), ['ZQVAULT_PASSWORD' => '']);
    $out = str_replace($d, 'DIR', $out);
    printf("%s: exit %d, stored bytes shown: %s\n  %s\n", $script, $rc,
           var_export(str_contains($out, substr($aes, 17, 8)) || str_contains($out, 'ZQ_ENC'), true),
           implode("\n  ", array_filter(array_map('trim', explode("\n", $out)), fn($l) => $l !== '' && !str_starts_with($l, '#') && !str_starts_with($l, 'Stack') && !str_starts_with($l, 'thrown'))));
}
?>
--EXPECTF--
v2, empty body                             error: zqvault: cannot decrypt "FILE": damaged file
v3, header cut short                       error: zqvault: cannot decrypt "FILE": damaged file
v3 scramble, empty body                    error: zqvault: cannot decrypt "FILE": damaged file
v3 scramble, broken stream                 error: zqvault: cannot decrypt "FILE": damaged file
v3 scramble, stream cut                    error: zqvault: cannot decrypt "FILE": damaged file
aes, cut inside the header, no password    error: zqvault: cannot decrypt "FILE": damaged file
aes, no ciphertext                         error: zqvault: cannot decrypt "FILE": damaged file
aes, no password                           error: zqvault: cannot decrypt "FILE": no password is set
aes, wrong password                        error: zqvault: cannot decrypt "FILE": wrong password or damaged file
aes, ciphertext altered                    error: zqvault: cannot decrypt "FILE": wrong password or damaged file
aes, right password                        ran
Error: zqvault: cannot decrypt "aes.php": no password is set
Error: zqvault: cannot decrypt "./aes.php": no password is set
aes.php: exit 255, stored bytes shown: false
  Fatal error: zqvault: cannot decrypt "DIR/aes.php": no password is set in Unknown on line 0
main.php: exit 255, stored bytes shown: false
  before
  Fatal error: Uncaught Error: zqvault: cannot decrypt "aes.php": no password is set in DIR/main.php:1
