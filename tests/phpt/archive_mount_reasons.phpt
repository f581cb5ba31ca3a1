--TEST--
zqarc_mount: a refused mount names its real reason (permission, missing file, not an archive, damage, password)
--EXTENSIONS--
zqvault
posix
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (posix_geteuid() !== 0) die('skip needs root (to make files another user may not open)');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
// Root opens any file whatever its mode: the refusals by mode are tried with
// the effective user and group of nobody, and root's taken back afterwards
// (the real ids stay root's), so that the scratch directory can be removed.
const NOBODY = 65534;
$d = realpath(zq_tmpdir());
chmod($d, 0755);
zq_new_archive("$d/private.zqa", 'pw');
chmod("$d/private.zqa", 0600);
copy("$d/private.zqa", "$d/shared.zqa");
chmod("$d/shared.zqa", 0666);
copy("$d/private.zqa", "$d/readonly.zqa");
chmod("$d/readonly.zqa", 0644);
mkdir("$d/closed", 0700);
copy("$d/private.zqa", "$d/closed/inside.zqa");
chmod("$d/closed/inside.zqa", 0666);
file_put_contents("$d/plain.txt", "not an archive\n");
$damaged = file_get_contents("$d/private.zqa");
$damaged[20] = chr(ord($damaged[20]) ^ 1);  // inside the header's checksummed salt
file_put_contents("$d/damaged.zqa", $damaged);

$warning = '';
set_error_handler(function ($no, $msg) use (&$warning, $d) {
    $warning = str_replace($d, 'D', $msg);
    return true;
});
function row(string $what, string $path, string $password): void {
    global $warning;
    $warning = '';
    $r = zqarc_mount($path, $password);
    if ($r) zqarc_unmount();
    printf("%-32s %s%s\n", $what, json_encode($r), $warning === '' ? '' : " | $warning");
}

echo "-- as nobody\n";
var_dump(posix_setegid(NOBODY) && posix_seteuid(NOBODY));
row('root\'s file, mode 0600', "$d/private.zqa", 'pw');
row('root\'s file, mode 0644', "$d/readonly.zqa", 'pw');
row('in a directory of mode 0700', "$d/closed/inside.zqa", 'pw');
row('root\'s file, mode 0666', "$d/shared.zqa", 'pw');
var_dump(posix_seteuid(0) && posix_setegid(0));

echo "-- as root\n";
row('root\'s file, mode 0600', "$d/private.zqa", 'pw');
row('wrong password', "$d/private.zqa", 'nope');
row('missing file', "$d/none.zqa", 'pw');
row('missing directory', "$d/none/x.zqa", 'pw');
row('not an archive', "$d/plain.txt", 'pw');
row('a directory', "$d/closed", 'pw');
row('damaged header', "$d/damaged.zqa", 'pw');
row('empty password', "$d/private.zqa", '');
row('empty path', '', 'pw');
?>
--EXPECT--
-- as nobody
bool(true)
root's file, mode 0600           false | zqarc_mount(): zqarc_mount: cannot open 'D/private.zqa' (permission denied)
root's file, mode 0644           false | zqarc_mount(): zqarc_mount: cannot open 'D/readonly.zqa' (permission denied)
in a directory of mode 0700      false | zqarc_mount(): zqarc_mount: cannot open 'D/closed/inside.zqa' (permission denied)
root's file, mode 0666           true
bool(true)
-- as root
root's file, mode 0600           true
wrong password                   false | zqarc_mount(): zqarc_mount: cannot open 'D/private.zqa' (wrong password or corrupted archive)
missing file                     false | zqarc_mount(): zqarc_mount: cannot open 'D/none.zqa' (no such file)
missing directory                false | zqarc_mount(): zqarc_mount: cannot open 'D/none/x.zqa' (no such file)
not an archive                   false | zqarc_mount(): zqarc_mount: cannot open 'D/plain.txt' (not a zqvault archive)
a directory                      false | zqarc_mount(): zqarc_mount: cannot open 'D/closed' (not a regular file that can be opened read-write)
damaged header                   false | zqarc_mount(): zqarc_mount: cannot open 'D/damaged.zqa' (damaged or tampered with)
empty password                   false | zqarc_mount(): zqarc_mount: cannot open 'D/private.zqa' (missing or empty argument)
empty path                       false | zqarc_mount(): zqarc_mount: cannot open '' (no absolute path can be made of it)
