--TEST--
zqvault.require_encrypted: a zip planted under the list runs through no spelling of zip:// (any case, relative, through a link, inside other wrappers); the same zip outside the list still runs
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
if (!function_exists('proc_open')) die('skip proc_open needed');
// Debian's own builds have zip:// only with php8.2-zip, the debug engine not
// at all: no wrapper, no way in.
if (!extension_loaded('zip')) die('skip no zip:// in this engine (8.2 and 8.4 ZTS have it built in); once is enough');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
foreach (['app', 'out'] as $tree) {
    mkdir("$d/$tree");
    $z = new ZipArchive;
    $z->open("$d/$tree/lib.zip", ZipArchive::CREATE);
    $z->addFromString('entry.php', '<?php echo "ran";');
    $z->close();
    // A link beside the tree into a directory of it: ".." after it leads
    // back into the tree, though the text says otherwise.
    mkdir("$d/$tree/sub");
    symlink("$d/$tree/sub", "$d/$tree-link");
}
file_put_contents("$d/case.php", '<?php
try {
    $r = @include $argv[1];
    if ($r === false) echo "cannot open: ", error_get_last()["message"] ?? "?";
} catch (Throwable $e) {
    echo get_class($e), ": ", $e->getMessage();
}');
// libzip opens a relative archive against the process's working directory
// (not the request's, in thread-safe builds): the child's is the test's tree.
$run = function (string $name, string $tree) use ($d) {
    $cmd = array_merge(zq_php(true), ['-d', "zqvault.require_encrypted=$d/app", "$d/case.php",
                                      str_replace(['T/', 'TOP/', 'TREE'], ["$d/$tree/", "$d/", $tree], $name)]);
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $d);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    proc_close($p);
    return str_replace($d, 'D', trim(preg_replace('/\s+/', ' ', $out)));
};
foreach ([
    'zip://' => 'zip://T/lib.zip#entry.php',
    'ZIP://' => 'ZIP://T/lib.zip#entry.php',
    'zip://, relative' => 'zip://TREE/lib.zip#entry.php',
    'zip://, .. after a link' => 'zip://TOP/TREE-link/../lib.zip#entry.php',
    'php://filter of zip://' => 'php://filter/read=string.rot13|string.rot13/resource=zip://T/lib.zip#entry.php',
    'compress.zlib:// of zip://' => 'compress.zlib://zip://T/lib.zip#entry.php',
] as $label => $name) {
    printf("%-28s %s | outside: %s\n", $label, $run($name, 'app'), $run($name, 'out'));
}
?>
--EXPECT--
zip://                       Error: zqvault: refused "zip://D/app/lib.zip#entry.php": not encrypted | outside: ran
ZIP://                       Error: zqvault: refused "ZIP://D/app/lib.zip#entry.php": not encrypted | outside: ran
zip://, relative             Error: zqvault: refused "zip://app/lib.zip#entry.php": not encrypted | outside: ran
zip://, .. after a link      Error: zqvault: refused "zip://D/app-link/../lib.zip#entry.php": not encrypted | outside: ran
php://filter of zip://       Error: zqvault: refused "zip://D/app/lib.zip#entry.php": not encrypted | outside: ran
compress.zlib:// of zip://   Error: zqvault: refused "zip://D/app/lib.zip#entry.php": not encrypted | outside: ran
