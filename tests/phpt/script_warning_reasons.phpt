--TEST--
zqarc_put, zqarc_delete, zqarc_compact and zqvault_encrypt_file: a failure's warning names its real reason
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
// Refusals by mode are tried with the effective ids of nobody; root's are
// taken back afterwards so that the scratch directory can be removed.
const NOBODY = 65534;
function as_nobody(): void { if (!(posix_setegid(NOBODY) && posix_seteuid(NOBODY))) throw new Error('seteuid'); }
function as_root(): void { if (!(posix_seteuid(0) && posix_setegid(0))) throw new Error('seteuid'); }

$d = realpath(zq_tmpdir());
chmod($d, 0755);
$warning = '';
set_error_handler(function ($no, $msg) use (&$warning, $d) {
    $warning = str_replace($d, 'D', $msg);
    return true;
});
function row(string $what, callable $call): void {
    global $warning;
    $warning = '';
    $r = $call();
    printf("%-30s %s%s\n", $what, json_encode($r), $warning === '' ? '' : " | $warning");
}

echo "-- archive\n";
zq_new_archive("$d/a.zqa", 'pw');
zq_new_archive("$d/other.zqa", 'another password');
var_dump(zqarc_mount("$d/a.zqa", 'pw'), zqarc_put('x', 'data'));
row('put, name too long', fn() => zqarc_put(str_repeat('n', 65536), 'data'));
row('put, empty data', fn() => zqarc_put('y', ''));
// Another archive, under another password, renamed over the mounted one's
// path: a commit follows the path (as after a compaction) and finds a file
// it cannot open.
rename("$d/other.zqa", "$d/a.zqa");
row('put, file replaced', fn() => zqarc_put('y', 'data'));
row('delete, file replaced', fn() => zqarc_delete('x'));
row('delete, no such entry', fn() => zqarc_delete('nothing'));
zqarc_unmount();

// Mounted by nobody (the file is writable by all), compacted in a directory
// only root may write in.
zq_new_archive("$d/shared.zqa", 'pw');
chmod("$d/shared.zqa", 0666);
as_nobody();
var_dump(zqarc_mount("$d/shared.zqa", 'pw'), zqarc_put('x', 'data'));
row('compact, directory closed', fn() => zqarc_compact());
zqarc_unmount();
as_root();

echo "-- encrypt_file\n";
file_put_contents("$d/src.php", "<?php echo 1;\n");
file_put_contents("$d/secret.php", "<?php echo 2;\n");
chmod("$d/secret.php", 0600);
touch("$d/empty.php");
row('missing source', fn() => zqvault_encrypt_file("$d/none.php", "$d/out.php"));
row('source a directory', fn() => zqvault_encrypt_file($d, "$d/out.php"));
posix_mkfifo("$d/fifo.php", 0644);
row('source a FIFO', fn() => zqvault_encrypt_file("$d/fifo.php", "$d/out.php"));
row('empty source', fn() => zqvault_encrypt_file("$d/empty.php", "$d/out.php"));
row('no directory for the output', fn() => zqvault_encrypt_file("$d/src.php", "$d/none/out.php"));
row('output a directory', fn() => zqvault_encrypt_file("$d/src.php", $d));
as_nobody();
row('source unreadable', fn() => zqvault_encrypt_file("$d/secret.php", "/tmp/never-written.php"));
row('output not writable', fn() => zqvault_encrypt_file("$d/src.php", "$d/out.php"));
as_root();
var_dump(file_exists("$d/out.php"), file_exists('/tmp/never-written.php'));
?>
--EXPECT--
-- archive
bool(true)
bool(true)
put, name too long             false | zqarc_put(): zqarc_put: write failed (name longer than 65535 bytes)
put, empty data                false | zqarc_put(): zqarc_put: write failed (missing or empty argument)
put, file replaced             false | zqarc_put(): zqarc_put: write failed (wrong password or corrupted archive)
delete, file replaced          false | zqarc_delete(): zqarc_delete: write failed (wrong password or corrupted archive)
delete, no such entry          false
bool(true)
bool(true)
compact, directory closed      false | zqarc_compact(): zqarc_compact: failed (permission denied; the archive was left as it was)
-- encrypt_file
missing source                 false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'D/none.php' (No such file or directory)
source a directory             false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'D' (not a regular file)
source a FIFO                  false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'D/fifo.php' (not a regular file)
empty source                   false | zqvault_encrypt_file(): zqvault_encrypt_file: encryption failed (empty input)
no directory for the output    false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot create 'D/none/out.php' (No such file or directory)
output a directory             false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot create 'D' (not a regular file)
source unreadable              false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot read 'D/secret.php' (Permission denied)
output not writable            false | zqvault_encrypt_file(): zqvault_encrypt_file: cannot create 'D/out.php' (Permission denied)
bool(false)
bool(false)
