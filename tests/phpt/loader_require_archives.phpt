--TEST--
zqvault.require_encrypted: a phar, tar or zip planted under the list runs by no spelling of phar:// (any case, a link, an alias, Phar::loadPhar/mapPhar, inside other wrappers, along include_path); the same archive outside the list still runs
--EXTENSIONS--
zqvault
phar
zlib
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--INI--
phar.readonly=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$code = '<?php echo "ran";';
// The same archives in the listed tree and outside it. They are made in a
// child without the module: this process has the rule's archives open.
$make = <<<'PHP'
[, $t, $code] = $argv;
$tree = basename($t);
mkdir($t);
file_put_contents("$t/plain.gz", gzencode($code));
$p = new Phar("$t/lib.phar");
$p->addFromString('entry.php', $code);
$p->setStub('<?php echo "stub ran"; __HALT_COMPILER();');
unset($p);
copy("$t/lib.phar", "$t/up.jpg");
// An alias in the phar's own manifest, which opening it registers.
$p = new Phar("$t/alias.phar");
$p->addFromString('entry.php', $code);
$p->setAlias("alias-$tree");
unset($p);
// A stub that maps its own file under an alias.
$p = new Phar("$t/map.phar");
$p->addFromString('entry.php', $code);
$p->setStub('<?php Phar::mapPhar("mapped"); include "phar://mapped/entry.php"; __HALT_COMPILER();');
unset($p);
$p = new PharData("$t/lib.tar");
$p->addFromString('entry.php', $code);
unset($p);
$p = new Phar("$t/zphar.phar.zip");
$p->addFromString('entry.php', $code);
$p->setStub('<?php echo "stub ran"; __HALT_COMPILER();');
unset($p);
copy("$t/zphar.phar.zip", "$t/zup.jpg");
$p = new PharData("$t/lib.zip");
$p->addFromString('entry.php', $code);
unset($p);
PHP;
foreach (['app', 'out'] as $tree) {
    [$rc, $out] = zq_spawn(array_merge(zq_php(false), ['-d', 'phar.readonly=0', '-r', $make, "$d/$tree", $code]));
    if ($rc !== 0) echo "making the $tree archives failed: $out\n";
}
// A link in the tree to the phar outside it; beside each tree a link into a
// directory of it, after which ".." leads back into the tree, though the
// text says otherwise.
symlink("$d/out/lib.phar", "$d/app/link.phar");
foreach (['app', 'out'] as $tree) {
    mkdir("$d/$tree/sub");
    symlink("$d/$tree/sub", "$d/$tree-link");
}
// Under the list a stub can only run encrypted: one that maps itself.
file_put_contents("$d/map_src.php", '<?php Phar::mapPhar("mapped"); include "phar://mapped/entry.php";');
zqvault_encrypt_file("$d/map_src.php", "$d/app/map_aes.php", 'pw', true);

file_put_contents("$d/case.php", <<<'PHP'
<?php
[, $name, $pre] = $argv;
try {
    eval($pre);
    $r = @include $name;
    if ($r === false) echo 'cannot open: ', error_get_last()['message'] ?? '?';
} catch (Throwable $e) {
    echo get_class($e), ': ', $e->getMessage();
}
PHP);
// Each case in a child of its own (phar keeps what it opened per process),
// T is the tree: app (listed) or out.
$run = function (string $name, string $pre, string $tree) use ($d) {
    $subst = fn(string $s) => str_replace(['T/', 'TOP/', 'TREE'], ["$d/$tree/", "$d/", $tree], $s);
    $cmd = array_merge(zq_php(true), ['-d', 'phar.readonly=0', '-d', "zqvault.require_encrypted=$d/app",
                                      '-d', 'zqvault.password=pw', "$d/case.php", $subst($name), $subst($pre)]);
    return str_replace($d, 'D', trim(preg_replace('/\s+/', ' ', zq_spawn($cmd)[1])));
};
$cases = [
    // label => [name, code run first, the name outside the list if another]
    'phar, PHAR://' => ['PHAR://T/lib.phar/entry.php', ''],
    'phar, Phar://, stub' => ['Phar://T/lib.phar', ''],
    'tar, Phar://' => ['Phar://T/lib.tar/entry.php', ''],
    'tar, phar://' => ['phar://T/lib.tar/entry.php', ''],
    'zip-based phar, pHaR://' => ['pHaR://T/zphar.phar.zip/entry.php', ''],
    'zip, phar://' => ['phar://T/lib.zip/entry.php', ''],
    'phar named .jpg, PHAR://' => ['PHAR://T/up.jpg/entry.php', ''],
    'zip phar named .jpg, Phar://' => ['Phar://T/zup.jpg/entry.php', ''],
    'link in the tree to a phar outside' => ['Phar://T/link.phar/entry.php', '', 'Phar://T/lib.phar/entry.php'],
    'alias from the manifest' => ['phar://alias-TREE/entry.php', 'new Phar("T/alias.phar");'],
    'alias of Phar::loadPhar' => ['phar://loaded/entry.php', 'Phar::loadPhar("T/lib.phar", "loaded");'],
    'alias of Phar::loadPhar, .jpg' => ['phar://loaded/entry.php', 'Phar::loadPhar("T/up.jpg", "loaded");'],
    'alias of Phar::loadPhar, .. after a link' => ['phar://loaded/entry.php', 'Phar::loadPhar("TOP/TREE-link/../lib.phar", "loaded");'],
    'Phar::mapPhar of the running file' => ['T/map_aes.php', '', 'T/map.phar'],
    'compress.zlib:// of file://' => ['compress.zlib://FILE://T/plain.gz', ''],
    'PHP://FILTER of PHP://FILTER of PHAR://' =>
        ['PHP://FILTER/read=string.tolower/resource=php://filter/read=string.toupper/resource=PHAR://T/lib.phar/entry.php', ''],
    'include_path into a phar' => ['entry.php', 'set_include_path("phar://T/lib.phar");'],
    'include_path into a phar, _once' => ['entry.php', 'set_include_path("phar://T/lib.phar"); require_once "entry.php"; exit;'],
];
foreach ($cases as $label => $c) {
    [$name, $pre, $outside] = $c + [2 => $c[0]];
    printf("%-40s %s | outside: %s\n", $label, $run($name, $pre, 'app'), $run($outside, $pre, 'out'));
}
?>
--EXPECT--
phar, PHAR://                            Error: zqvault: refused "PHAR://D/app/lib.phar/entry.php": not encrypted | outside: ran
phar, Phar://, stub                      Error: zqvault: refused "Phar://D/app/lib.phar": not encrypted | outside: stub ran
tar, Phar://                             Error: zqvault: refused "Phar://D/app/lib.tar/entry.php": not encrypted | outside: ran
tar, phar://                             Error: zqvault: refused "phar://D/app/lib.tar/entry.php": not encrypted | outside: ran
zip-based phar, pHaR://                  Error: zqvault: refused "pHaR://D/app/zphar.phar.zip/entry.php": not encrypted | outside: ran
zip, phar://                             Error: zqvault: refused "phar://D/app/lib.zip/entry.php": not encrypted | outside: ran
phar named .jpg, PHAR://                 Error: zqvault: refused "PHAR://D/app/up.jpg/entry.php": not encrypted | outside: ran
zip phar named .jpg, Phar://             Error: zqvault: refused "Phar://D/app/zup.jpg/entry.php": not encrypted | outside: ran
link in the tree to a phar outside       Error: zqvault: refused "Phar://D/app/link.phar/entry.php": not encrypted | outside: ran
alias from the manifest                  Error: zqvault: refused "phar://alias-app/entry.php": not encrypted | outside: ran
alias of Phar::loadPhar                  Error: zqvault: refused "D/app/lib.phar": not encrypted | outside: ran
alias of Phar::loadPhar, .jpg            Error: zqvault: refused "D/app/up.jpg": not encrypted | outside: ran
alias of Phar::loadPhar, .. after a link Error: zqvault: refused "D/app-link/../lib.phar": not encrypted | outside: ran
Phar::mapPhar of the running file        Error: zqvault: refused "D/app/map_aes.php": not encrypted | outside: ran
compress.zlib:// of file://              Error: zqvault: refused "D/app/plain.gz": not encrypted | outside: ran
PHP://FILTER of PHP://FILTER of PHAR://  Error: zqvault: refused "PHAR://D/app/lib.phar/entry.php": not encrypted | outside: ran
include_path into a phar                 Error: zqvault: refused "phar://D/app/lib.phar/entry.php": not encrypted | outside: ran
include_path into a phar, _once          Error: zqvault: refused "phar://D/app/lib.phar/entry.php": not encrypted | outside: ran
