--TEST--
zqarc:// files: open modes, include, stat family, stat cache, streams that outlive the mount
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--INI--
allow_url_include=0
allow_url_fopen=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
set_error_handler(function ($no, $msg) { echo "  warning: $msg\n"; return true; });
echo "-- nothing mounted\n";
var_dump(file_exists('zqarc://a.txt'));
var_dump(filesize('zqarc://a.txt'));
var_dump(fopen('zqarc://a.txt', 'r'));

$before = time();
zq_mounted_archive([
    'a.txt' => "hello\0world",
    'a' => 'file a', 'a/b' => 'file a/b',
    'docs/readme' => 'readme',
    'lib/init.php' => '<?php echo "init ran from ", __FILE__, "\n"; return 7;',
    'lib/enc.php' => zq_v3_scramble('<?php echo "an encrypted entry runs decrypted\n";'),
]);
echo "-- open\n";
var_dump(file_get_contents('zqarc://a.txt') === zqarc_get('a.txt'));
var_dump(include 'zqarc://lib/init.php');
include 'zqarc://lib/enc.php';
foreach (['w', 'a', 'x', 'c'] as $mode) {
    var_dump(fopen('zqarc://a.txt', $mode));
}
$f = fopen('zqarc://a.txt', 'r+');
var_dump(fwrite($f, 'zz'), fread($f, 5));
var_dump(fopen('zqarc://missing', 'r'));
var_dump(fopen('ZQARC://a.txt', 'r') !== false);

echo "-- stat\n";
$cases = ['zqarc://', 'zqarc://a', 'zqarc://a/', 'zqarc://docs', 'zqarc://doc', 'zqarc://docs/',
          'zqarc://a.txt', 'zqarc://nothing'];
foreach ($cases as $u) {
    printf("%-16s exists=%d file=%d dir=%d\n", $u, file_exists($u), is_file($u), is_dir($u));
}
var_dump(filesize('zqarc://a.txt'), filemtime('zqarc://a.txt') >= $before, decoct(fileperms('zqarc://a.txt')),
         decoct(fileperms('zqarc://docs')));
var_dump(unlink('zqarc://a.txt'), rename('zqarc://a.txt', 'zqarc://b.txt'), mkdir('zqarc://d'));

echo "-- stat cache follows changes\n";
var_dump(file_exists('zqarc://notes.txt'));
zqarc_put('notes.txt', 'x');
var_dump(file_exists('zqarc://notes.txt'));
zqarc_delete('notes.txt');
var_dump(file_exists('zqarc://notes.txt'));

echo "-- a stream outlives the mount\n";
$s = fopen('zqarc://docs/readme', 'r');
zqarc_unmount();
var_dump(stream_get_contents($s));
var_dump(file_exists('zqarc://docs/readme'));
?>
--EXPECT--
-- nothing mounted
bool(false)
  warning: filesize(): zqarc stat: no archive mounted (call zqarc_mount() first)
  warning: filesize(): stat failed for zqarc://a.txt
bool(false)
  warning: fopen(zqarc://a.txt): Failed to open stream: zqarc stream: no archive mounted (call zqarc_mount() first)
bool(false)
-- open
bool(true)
init ran from zqarc://lib/init.php
int(7)
an encrypted entry runs decrypted
  warning: fopen(zqarc://a.txt): Failed to open stream: zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive
bool(false)
  warning: fopen(zqarc://a.txt): Failed to open stream: zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive
bool(false)
  warning: fopen(zqarc://a.txt): Failed to open stream: zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive
bool(false)
  warning: fopen(zqarc://a.txt): Failed to open stream: zqarc wrapper is read-only; use zqarc_put() to write into a mounted archive
bool(false)
bool(false)
string(5) "hello"
  warning: fopen(zqarc://missing): Failed to open stream: zqarc stream: 'missing' not found in the mounted archive, or authentication failed
bool(false)
  warning: fopen(ZQARC://a.txt): Failed to open stream: operation failed
bool(false)
-- stat
zqarc://         exists=1 file=0 dir=1
zqarc://a        exists=1 file=1 dir=0
zqarc://a/       exists=1 file=0 dir=1
zqarc://docs     exists=1 file=0 dir=1
zqarc://doc      exists=0 file=0 dir=0
zqarc://docs/    exists=1 file=0 dir=1
zqarc://a.txt    exists=1 file=1 dir=0
zqarc://nothing  exists=0 file=0 dir=0
int(11)
bool(true)
string(6) "100444"
string(5) "40555"
  warning: unlink(): zqarc does not allow unlinking
  warning: rename(): zqarc wrapper does not support renaming
bool(false)
bool(false)
bool(false)
-- stat cache follows changes
bool(false)
bool(true)
bool(false)
-- a stream outlives the mount
string(6) "readme"
bool(false)
