--TEST--
show_source and highlight_file show an encrypted file as stored
--EXTENSIONS--
zqvault
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "secret code\n";');
zqvault_encrypt_file("$d/src.php", "$d/enc.php");
foreach (['highlight_file', 'SHOW_SOURCE', 'Highlight_File'] as $fn) {
    $html = $fn("$d/enc.php", true);
    echo $fn, ': ', str_contains($html, 'secret code') ? 'plaintext shown' : 'stored form', "\n";
}
include "$d/enc.php";
?>
--EXPECT--
highlight_file: stored form
SHOW_SOURCE: stored form
Highlight_File: stored form
secret code
