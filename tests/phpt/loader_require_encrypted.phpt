--TEST--
zqvault.require_encrypted: under the listed directories only AES-mode files that authenticate are compiled, whichever way the file is reached
--EXTENSIONS--
zqvault
phar
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--INI--
phar.readonly=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
// The tree the rule covers, a sibling whose name merely starts the same, and
// a directory outside both.
foreach (['app/lib', 'app/sub', 'application', 'out', 'inc'] as $sub) mkdir("$d/$sub", 0777, true);
// Every line of the password file counts: the tree was made under the
// second, the first is the next generation's.
file_put_contents("$d/pw", "next-gen\nthis-gen\n");
chmod("$d/pw", 0400);
$src = fn(string $name) => "<?php echo '$name ran', \"\\n\";";
$put = fn(string $path, string $code) => file_put_contents("$d/$path", $code);
$enc = function (string $path, string $name, ?string $pw, bool $aes) use ($d, $src) {
    file_put_contents("$d/src.tmp", $src($name));
    zqvault_encrypt_file("$d/src.tmp", "$d/$path", $pw, $aes);
};
$put('app/plain.php', $src('plain'));
$put('app/empty.php', '');
$enc('app/aes.php', 'aes', 'this-gen', true);
$enc('app/lib/aes_lib.php', 'aes in lib', 'this-gen', true);
$enc('app/wrong.php', 'aes under another password', 'not-ours', true);
$enc('app/scramble.php', 'scramble', null, false);
$put('app/v2.php', zq_v2($src('v2')));
$put('app/mode7.php', zq_v3_scramble($src('mode 7'), 7));
$put('app/damaged.php', substr(file_get_contents("$d/app/aes.php"), 0, 70));
$put('application/plain.php', $src('application'));
$put('out/plain.php', $src('outside'));
$enc('out/aes.php', 'aes outside', 'this-gen', true);
$put('inc/plain.php', $src('include_path plain'));
// Links: from inside the tree to a plain file outside, and from outside to
// a plain file inside (which is then refused by its real path).
symlink("$d/out/plain.php", "$d/app/link_out.php");
symlink("$d/app/plain.php", "$d/out/link_in.php");
symlink("$d/app/aes.php", "$d/out/link_to_aes.php");
// A directory link out of the tree: its files are in the tree by name.
symlink("$d/out", "$d/app/outdir");

// A phar under the list, with an AES-encrypted entry: refused all the same.
[$rc, $out] = zq_spawn(array_merge(zq_php(false), ['-d', 'phar.readonly=0', '-r', '
    $p = new Phar($argv[1]);
    $p->addFromString("entry.php", file_get_contents($argv[2]));
    $p->setStub("<?php echo \"stub ran\\n\"; __HALT_COMPILER();");', "$d/app/lib.phar", "$d/app/aes.php"]));
if ($rc !== 0) echo "making the phar failed: $out\n";
copy("$d/app/lib.phar", "$d/out/lib.phar");

$put('child.php', <<<'PHP'
<?php
$d = $argv[1];
$cases = [
    'plain' => "$d/app/plain.php",
    'empty' => "$d/app/empty.php",
    'aes' => "$d/app/aes.php",
    'aes, ./ and ..' => "$d/app/sub/../lib/./aes_lib.php",
    'aes, wrong password' => "$d/app/wrong.php",
    'scramble' => "$d/app/scramble.php",
    'V2' => "$d/app/v2.php",
    'mode 7' => "$d/app/mode7.php",
    'damaged' => "$d/app/damaged.php",
    'plain, .. into the tree' => "$d/out/../app/plain.php",
    'sibling application/' => "$d/application/plain.php",
    'outside' => "$d/out/plain.php",
    'outside, aes' => "$d/out/aes.php",
    'link in tree to outside' => "$d/app/link_out.php",
    'link outside to tree' => "$d/out/link_in.php",
    'link outside to aes' => "$d/out/link_to_aes.php",
    'dir link out of tree' => "$d/app/outdir/plain.php",
    'file://' => "file://$d/app/plain.php",
    'php://filter' => "php://filter/read=string.toupper|string.tolower/resource=$d/app/link_out.php",
    'phar under the list' => "$d/app/lib.phar",
    'phar:// under the list' => "phar://$d/app/lib.phar/entry.php",
    'phar:// outside' => "phar://$d/out/lib.phar/entry.php",
    'relative, by include_path' => 'plain.php',
    'relative, include_path, via link' => 'link_out.php',
];
set_include_path("$d/inc:$d/app");
// require_once of one case per process: the engine remembers a path it
// resolved also when it compiled nothing, and several cases share one.
$how = $argv[2];
foreach ($how === 'include' ? $cases : [$argv[3] => $cases[$argv[3]]] as $what => $path) {
    ob_start();
    try {
        if ($how === 'include') include $path; else require_once $path;
        $r = trim(ob_get_clean());
    } catch (Error $e) {
        ob_end_clean();
        $r = str_replace($d, 'D', $e->getMessage());
    }
    printf("%-33s %-12s %s\n", $what, $how, $r === '' ? '(nothing)' : $r);
}
if ($how === 'include') {
    eval('echo "eval is no file\n";');
    echo implode("\n", array_keys($cases)), "\n";
}
PHP);
$php = fn(array $args) => zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '-d', 'opcache.file_update_protection=0'], $args));
$list = ['-d', "zqvault.require_encrypted=/nonexistent:$d/app"];
[$rc, $out] = $php(array_merge($list, ["$d/child.php", $d, 'include']));
$names = explode("\n", trim(substr($out, strpos($out, "eval is no file\n") + 16)));
echo substr($out, 0, strpos($out, "eval is no file\n") + 16);
foreach ($names as $what) echo $php(array_merge($list, ["$d/child.php", $d, 'require_once', $what]))[1];
// The main script, auto_prepend_file, standard input and -r.
$main = function (string $what, array $args, ?string $stdin = null) use ($php, $d) {
    $cmd = array_merge(zq_php(), ['-d', "zqvault.password_file=$d/pw", '-d', "zqvault.require_encrypted=$d/app"], $args);
    $p = proc_open($cmd, [0 => $stdin === null ? ['pipe', 'r'] : ['file', $stdin, 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
                   $pipes, $d);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    $rc = proc_close($p);
    printf("%-33s exit %3d: %s\n", $what, $rc, str_replace($d, 'D', trim(preg_replace('/\s+/', ' ', $out))));
};
$main('main script plain', ["$d/app/plain.php"]);
$main('main script aes', ["$d/app/aes.php"]);
$main('main script via link', ["$d/app/link_out.php"]);
$main('main script, relative', ['-d', 'display_errors=1', 'app/../app/plain.php']);
$main('auto_prepend_file plain', ['-d', "auto_prepend_file=$d/app/plain.php", "$d/out/plain.php"]);
$main('auto_prepend_file aes', ['-d', "auto_prepend_file=$d/app/aes.php", "$d/out/plain.php"]);
$main('standard input from a file', [], "$d/app/plain.php");
$main('-r', ['-r', 'echo "code from -r\n";']);
// The list in the information table; an empty value changes nothing; the
// directive is not for scripts.
[$rc, $out] = $php(array_merge($list, ['--ri', 'zqvault']));
echo str_replace($d, 'D', implode("\n", preg_grep('/require_encrypted/', explode("\n", $out)))), "\n";
[$rc, $out] = $php(['-d', 'zqvault.require_encrypted=', '-r', 'include $argv[1]; var_dump(ini_set("zqvault.require_encrypted", "/"), ini_get("zqvault.require_encrypted"));', "$d/app/plain.php"]);
echo $out;
?>
--EXPECT--
plain                             include      zqvault: refused "D/app/plain.php": not encrypted
empty                             include      (nothing)
aes                               include      aes ran
aes, ./ and ..                    include      aes in lib ran
aes, wrong password               include      zqvault: refused "D/app/wrong.php": wrong password or damaged file
scramble                          include      zqvault: refused "D/app/scramble.php": not AES-encrypted
V2                                include      zqvault: refused "D/app/v2.php": not AES-encrypted
mode 7                            include      zqvault: refused "D/app/mode7.php": not AES-encrypted
damaged                           include      zqvault: refused "D/app/damaged.php": wrong password or damaged file
plain, .. into the tree           include      zqvault: refused "D/app/plain.php": not encrypted
sibling application/              include      application ran
outside                           include      outside ran
outside, aes                      include      aes outside ran
link in tree to outside           include      zqvault: refused "D/app/link_out.php": not encrypted
link outside to tree              include      zqvault: refused "D/out/link_in.php": not encrypted
link outside to aes               include      aes ran
dir link out of tree              include      zqvault: refused "D/app/outdir/plain.php": not encrypted
file://                           include      zqvault: refused "D/app/plain.php": not encrypted
php://filter                      include      zqvault: refused "D/app/link_out.php": not encrypted
phar under the list               include      zqvault: refused "D/app/lib.phar": not encrypted
phar:// under the list            include      zqvault: refused "phar://D/app/lib.phar/entry.php": not encrypted
phar:// outside                   include      aes ran
relative, by include_path         include      include_path plain ran
relative, include_path, via link  include      zqvault: refused "D/app/link_out.php": not encrypted
eval is no file
plain                             require_once zqvault: refused "D/app/plain.php": not encrypted
empty                             require_once (nothing)
aes                               require_once aes ran
aes, ./ and ..                    require_once aes in lib ran
aes, wrong password               require_once zqvault: refused "D/app/wrong.php": wrong password or damaged file
scramble                          require_once zqvault: refused "D/app/scramble.php": not AES-encrypted
V2                                require_once zqvault: refused "D/app/v2.php": not AES-encrypted
mode 7                            require_once zqvault: refused "D/app/mode7.php": not AES-encrypted
damaged                           require_once zqvault: refused "D/app/damaged.php": wrong password or damaged file
plain, .. into the tree           require_once zqvault: refused "D/app/plain.php": not encrypted
sibling application/              require_once application ran
outside                           require_once outside ran
outside, aes                      require_once aes outside ran
link in tree to outside           require_once zqvault: refused "D/app/link_out.php": not encrypted
link outside to tree              require_once zqvault: refused "D/out/link_in.php": not encrypted
link outside to aes               require_once aes ran
dir link out of tree              require_once zqvault: refused "D/app/outdir/plain.php": not encrypted
file://                           require_once zqvault: refused "D/app/plain.php": not encrypted
php://filter                      require_once zqvault: refused "D/app/link_out.php": not encrypted
phar under the list               require_once zqvault: refused "D/app/lib.phar": not encrypted
phar:// under the list            require_once zqvault: refused "phar://D/app/lib.phar/entry.php": not encrypted
phar:// outside                   require_once aes ran
relative, by include_path         require_once include_path plain ran
relative, include_path, via link  require_once zqvault: refused "D/app/link_out.php": not encrypted
main script plain                 exit 255: Fatal error: zqvault: refused "D/app/plain.php": not encrypted in Unknown on line 0
main script aes                   exit   0: aes ran
main script via link              exit 255: Fatal error: zqvault: refused "D/app/link_out.php": not encrypted in Unknown on line 0
main script, relative             exit 255: Fatal error: zqvault: refused "D/app/plain.php": not encrypted in Unknown on line 0
auto_prepend_file plain           exit 255: Fatal error: zqvault: refused "D/app/plain.php": not encrypted in Unknown on line 0
auto_prepend_file aes             exit   0: aes ran outside ran
standard input from a file        exit 255: Fatal error: zqvault: refused "Standard input code": not encrypted in Unknown on line 0
-r                                exit   0: code from -r
zqvault.require_encrypted => /nonexistent:D/app
plain ran
bool(false)
string(0) ""