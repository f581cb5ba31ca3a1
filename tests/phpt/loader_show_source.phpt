--TEST--
The engine's show_source and highlight_file show an encrypted file as stored; user functions and methods of those names include it decrypted
--EXTENSIONS--
zqvault
--FILE--
<?php
namespace App {
    function highlight_file(string $f) { return include $f; }
}
namespace {
class View {
    public function highlight_file(string $f) { return include $f; }
    public static function show_source(string $f) { return include $f; }
}
trait Shows { public function SHOW_SOURCE(string $f) { return include $f; } }
class Page { use Shows; }

require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "secret code\n"; return 1;');
zqvault_encrypt_file("$d/src.php", "$d/enc.php");
foreach (['highlight_file', 'SHOW_SOURCE', 'Highlight_File'] as $fn) {
    $html = $fn("$d/enc.php", true);
    echo $fn, ': ', str_contains($html, 'secret code') ? 'plaintext shown' : 'stored form', "\n";
}
include "$d/enc.php";
$callers = [
    'App\highlight_file' => fn($f) => App\highlight_file($f),
    'View->highlight_file' => fn($f) => (new View)->highlight_file($f),
    'View::show_source' => fn($f) => View::show_source($f),
    'trait SHOW_SOURCE' => fn($f) => (new Page)->SHOW_SOURCE($f),
];
foreach ($callers as $what => $call) {
    ob_start();
    $r = $call("$d/enc.php");
    printf("%-22s %s, returned %s\n", $what, trim(ob_get_clean()), var_export($r, true));
}
}
?>
--EXPECT--
highlight_file: stored form
SHOW_SOURCE: stored form
Highlight_File: stored form
secret code
App\highlight_file     secret code, returned 1
View->highlight_file   secret code, returned 1
View::show_source      secret code, returned 1
trait SHOW_SOURCE      secret code, returned 1
