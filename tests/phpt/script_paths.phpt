--TEST--
Paths given to zqvault_encrypt_file and zqarc_mount are the engine's: its working directory, its open_basedir, and the file so checked is the file opened
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
// The script runs in a process of its own whose working directory is $d, so
// that "secret/passwd" names a real file from the process's point of view
// while the script has moved to $d/jail. In thread-safe builds chdir() moves
// only the engine's working directory, not the process's.
$d = realpath(zq_tmpdir());
mkdir("$d/jail/sub", 0777, true);
mkdir("$d/secret");
mkdir("$d/outside");
file_put_contents("$d/secret/passwd", '<?php echo "SECRET";');
file_put_contents("$d/jail/src.php", '<?php echo "in jail";');
symlink("$d/secret/passwd", "$d/jail/link");
symlink("$d/outside", "$d/jail/outdir");
zq_new_archive("$d/jail/a.zqa", 'pw');
zq_new_archive("$d/outside/b.zqa", 'pw');

file_put_contents("$d/child.php", <<<'PHP'
<?php
$d = getcwd();
$warning = '';
set_error_handler(function ($no, $msg) use (&$warning, $d) {
    $warning .= ' | ' . str_replace($d, '$d', $msg);
    return true;
});
function row(string $what, callable $f): void {
    global $warning;
    $warning = '';
    $r = $f();
    echo str_replace($GLOBALS['d'], '$d', $what), ': ', json_encode($r), $warning, "\n";
}
function table(string $jail): void {
    $d = $GLOBALS['d'];
    chdir($d);
    if ($jail === 'on') ini_set('open_basedir', "$d/jail");
    echo "-- open_basedir $jail\n";
    chdir("$d/jail");
    $enc = fn($s, $t) => row("encrypt '$s' -> '$t'", fn() => zqvault_encrypt_file($s, $t));
    $enc('src.php', "rel-$jail.php");
    $enc("$d/jail/src.php", "$d/jail/abs-$jail.php");
    $enc('../secret/passwd', "dotdot-$jail.php");
    $enc('link', "link-$jail.php");
    $enc('secret/passwd', "ghost-$jail.php");
    $enc('src.php', "../up-$jail.php");
    $enc('src.php', "outdir/through-link-$jail.php");
    row("mount 'a.zqa'", fn() => zqarc_mount('a.zqa', 'pw'));
    chdir('sub');
    row("in sub/: put, compact, list", fn() => [zqarc_put("k-$jail", 'v'), zqarc_compact(), zqarc_list()]);
    if ($jail === 'on') row("mount '../../outside/b.zqa'", fn() => zqarc_mount('../../outside/b.zqa', 'pw'));
    row("mount '$d/outside/b.zqa'", fn() => zqarc_mount("$d/outside/b.zqa", 'pw'));
    if ($jail === 'off') {
        zqarc_put('before', 'the jail');
        ini_set('open_basedir', "$d/jail");
        row("b.zqa, jailed: put, delete, compact", fn() => [zqarc_put('k', 'v'), zqarc_delete('before'), zqarc_compact()]);
        row("b.zqa, jailed: list, get", fn() => [zqarc_list(), zqarc_get('before')]);
    }
    zqarc_unmount();
}
table($argv[1]);
PHP);

foreach (['off', 'on'] as $jail) {
    $p = proc_open([PHP_BINARY, '-n', '-d', 'extension_dir=' . realpath(ini_get('extension_dir')),
                    '-d', 'extension=zqvault', "$d/child.php", $jail],
                   [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $d);
    echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
    proc_close($p);
}

echo "-- files written, and what they run\n";
$found = [];
foreach (new RecursiveIteratorIterator(new RecursiveDirectoryIterator($d, FilesystemIterator::SKIP_DOTS)) as $f) {
    $rel = substr($f->getPathname(), strlen($d) + 1);
    if (!$f->isLink() && !in_array($rel, ['child.php', 'secret/passwd', 'jail/src.php'], true)) {
        $found[] = $rel;
    }
}
sort($found);
foreach ($found as $rel) {
    echo $rel, str_ends_with($rel, '.php') ? ': ' . zq_run("$d/$rel") : '', "\n";
}
zqarc_mount("$d/jail/a.zqa", 'pw');
echo 'a.zqa holds: ', implode(' ', zqarc_list()), "\n";
?>
--EXPECT--
-- open_basedir off
encrypt 'src.php' -> 'rel-off.php': true
encrypt '$d/jail/src.php' -> '$d/jail/abs-off.php': true
encrypt '../secret/passwd' -> 'dotdot-off.php': true
encrypt 'link' -> 'link-off.php': true
encrypt 'secret/passwd' -> 'ghost-off.php': false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'secret/passwd' (No such file or directory)
encrypt 'src.php' -> '../up-off.php': true
encrypt 'src.php' -> 'outdir/through-link-off.php': true
mount 'a.zqa': true
in sub/: put, compact, list: [true,true,["k-off"]]
mount '$d/outside/b.zqa': true
b.zqa, jailed: put, delete, compact: [false,false,false] | zqarc_put(): open_basedir restriction in effect. File($d/outside/b.zqa) is not within the allowed path(s): ($d/jail) | zqarc_delete(): open_basedir restriction in effect. File($d/outside/b.zqa) is not within the allowed path(s): ($d/jail) | zqarc_compact(): open_basedir restriction in effect. File($d/outside/b.zqa) is not within the allowed path(s): ($d/jail)
b.zqa, jailed: list, get: [["before"],"the jail"]
-- open_basedir on
encrypt 'src.php' -> 'rel-on.php': true
encrypt '$d/jail/src.php' -> '$d/jail/abs-on.php': true
encrypt '../secret/passwd' -> 'dotdot-on.php': false | zqvault_encrypt_file(): open_basedir restriction in effect. File($d/secret/passwd) is not within the allowed path(s): ($d/jail)
encrypt 'link' -> 'link-on.php': false | zqvault_encrypt_file(): open_basedir restriction in effect. File($d/secret/passwd) is not within the allowed path(s): ($d/jail)
encrypt 'secret/passwd' -> 'ghost-on.php': false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'secret/passwd' (No such file or directory)
encrypt 'src.php' -> '../up-on.php': false | zqvault_encrypt_file(): open_basedir restriction in effect. File($d/up-on.php) is not within the allowed path(s): ($d/jail)
encrypt 'src.php' -> 'outdir/through-link-on.php': false | zqvault_encrypt_file(): open_basedir restriction in effect. File($d/outside/through-link-on.php) is not within the allowed path(s): ($d/jail)
mount 'a.zqa': true
in sub/: put, compact, list: [true,true,["k-off","k-on"]]
mount '../../outside/b.zqa': false | zqarc_mount(): open_basedir restriction in effect. File($d/outside/b.zqa) is not within the allowed path(s): ($d/jail)
mount '$d/outside/b.zqa': false | zqarc_mount(): open_basedir restriction in effect. File($d/outside/b.zqa) is not within the allowed path(s): ($d/jail)
-- files written, and what they run
jail/a.zqa
jail/abs-off.php: in jail
jail/abs-on.php: in jail
jail/dotdot-off.php: SECRET
jail/link-off.php: SECRET
jail/rel-off.php: in jail
jail/rel-on.php: in jail
outside/b.zqa
outside/through-link-off.php: in jail
up-off.php: in jail
a.zqa holds: k-off k-on