--TEST--
zqarc:// entry identity: every entry its own __FILE__ (stored names with dots and doubled slashes too), include_once per entry, __FILE__ reads the entry itself, __DIR__ stays in the archive; stat, is_dir and opendir agree on every directory
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--INI--
allow_url_include=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
set_error_handler(function ($no, $msg) {
    if (error_reporting() & $no) echo "  warning: $msg\n";
    return true;
});
// Each entry notes who ran, under which __FILE__ and __DIR__, and whether
// __FILE__ reads and stats as the entry itself.
$record = fn (string $name) => '<?php $n = ' . var_export($name, true) . '; $GLOBALS["ran"][] = [$n, __FILE__, __DIR__,
    file_get_contents(__FILE__) === zqarc_get($n), filesize(__FILE__) === strlen(zqarc_get($n)), is_file(__FILE__)];';
// URL => the stored name it is meant to reach.
$reach = [
    'zqarc://x.php' => 'x.php',
    'zqarc://././x.php' => './x.php',
    'zqarc://./././x.php' => '././x.php',
    'zqarc://y.php' => 'y.php',
    'zqarc://lib/y.php' => 'lib/y.php',
    'zqarc://lib//y.php' => 'lib//y.php',
    'zqarc://lib/./y.php' => 'lib/./y.php',
    'zqarc://lib/../y.php' => 'lib/../y.php',
    'zqarc:///abs.php' => '/abs.php',
    'zqarc://tail.php/' => 'tail.php/',
    'zqarc://a//b/c.php' => 'a//b/c.php',
];
$entries = [];
foreach ($reach as $name) $entries[$name] = $record($name);
$entries += [
    'sib.php' => '<?php return "root sib.php";',
    'a//b/sib.php' => '<?php return "a//b/sib.php";',
    'a/sib.php' => '<?php return "a/sib.php";',
    'lib/sib.php' => '<?php return "lib/sib.php";',
    'dir/up.php' => '<?php return include __DIR__ . "/sib.php";',
    './up.php' => '<?php return include __DIR__ . "/sib.php";',
    'a//b/up.php' => '<?php return include __DIR__ . "/sib.php";',
    'lib/../up.php' => '<?php return include __DIR__ . "/sib.php";',
    'dir/sib.php' => '<?php return "dir/sib.php";',
    'only//b.txt' => 'b',
];
zq_mounted_archive($entries);

echo "-- each entry once, by its own name\n";
$GLOBALS['ran'] = [];
foreach ($reach as $url => $name) include_once $url;
$files = [];
foreach ($GLOBALS['ran'] as [$n, $file, $dir, $reads, $size, $is_file]) {
    printf("%-12s %-24s %-16s %s\n", $n, $file, $dir,
           $reads && $size && $is_file ? 'reads itself' : "READS ANOTHER ENTRY ($reads $size $is_file)");
    $files[$file][] = $n;
}
foreach ($files as $file => $who) if (count($who) > 1) echo "SHARED: $file by ", implode(', ', $who), "\n";
$missing = array_diff(array_values($reach), array_column($GLOBALS['ran'], 0));
echo count($GLOBALS['ran']), " ran, ", count($files), " distinct __FILE__, not run: ", json_encode(array_values($missing)), "\n";

echo "-- include_once again: by the URL, by __FILE__, by another spelling\n";
$GLOBALS['ran'] = [];
foreach ($reach as $url => $name) include_once $url;
foreach (array_keys($files) as $file) include_once $file;
include_once 'zqarc://./lib/y.php';
include_once 'zqarc://./y.php';
echo json_encode(array_column($GLOBALS['ran'], 0)), "\n";

echo "-- __DIR__ leads to the neighbours\n";
foreach (['dir/up.php', './up.php', 'a//b/up.php', 'lib/../up.php'] as $n) {
    printf("%-14s %s\n", $n, include 'zqarc://' . ($n === './up.php' ? './' : '') . $n);
}

echo "-- directories: stat, is_dir and opendir agree\n";
$dirs = ['', '.', './', '/', 'only', 'only/', 'only//', 'lib', 'lib/', 'lib//', 'lib/.', './lib', 'a', 'a/', 'a//',
         'a//b', 'a/b', 'tail.php', 'x.php', 'nothing', 'dir/..', 'dir//..'];
foreach ($dirs as $inner) {
    $u = "zqarc://$inner";
    clearstatcache();
    $d = @opendir($u);
    $list = [];
    if ($d) {
        while (($c = readdir($d)) !== false) $list[] = $c;
        closedir($d);
    }
    $dir_ok = $d !== false;
    // A name that is no file is a directory exactly when it can be listed,
    // and what a listing shows exists.
    $agree = is_file($u) || is_dir($u) === $dir_ok;
    $gone = array_filter($list, fn ($c) => !file_exists($u . (str_ends_with($u, '/') ? '' : '/') . $c));
    printf("%-8s exists=%d file=%d dir=%d opendir=%s%s%s\n", $inner, file_exists($u), is_file($u), is_dir($u),
           $dir_ok ? json_encode($list) : '-', $agree ? '' : '  DISAGREE', $gone ? '  LISTS MISSING ' . json_encode(array_values($gone)) : '');
}
?>
--EXPECT--
-- each entry once, by its own name
x.php        zqarc://./x.php          zqarc://.        reads itself
./x.php      zqarc://././x.php        zqarc://./.      reads itself
././x.php    zqarc://./././x.php      zqarc://././.    reads itself
y.php        zqarc://./y.php          zqarc://.        reads itself
lib/y.php    zqarc://lib/y.php        zqarc://lib      reads itself
lib//y.php   zqarc://lib//y.php       zqarc://lib      reads itself
lib/./y.php  zqarc://lib/./y.php      zqarc://lib/.    reads itself
lib/../y.php zqarc://lib/../y.php     zqarc://lib/..   reads itself
/abs.php     zqarc://.//abs.php       zqarc://.        reads itself
tail.php/    zqarc://./tail.php/      zqarc://.        reads itself
a//b/c.php   zqarc://a//b/c.php       zqarc://a//b     reads itself
11 ran, 11 distinct __FILE__, not run: []
-- include_once again: by the URL, by __FILE__, by another spelling
[]
-- __DIR__ leads to the neighbours
dir/up.php     dir/sib.php
./up.php       root sib.php
a//b/up.php    a//b/sib.php
lib/../up.php  root sib.php
-- directories: stat, is_dir and opendir agree
         exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
.        exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
./       exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
/        exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
only     exists=1 file=0 dir=1 opendir=[]
only/    exists=1 file=0 dir=1 opendir=[]
only//   exists=1 file=0 dir=1 opendir=[]
lib      exists=1 file=0 dir=1 opendir=[".","..","sib.php","y.php"]
lib/     exists=1 file=0 dir=1 opendir=[".","..","sib.php","y.php"]
lib//    exists=1 file=0 dir=1 opendir=[".","..","sib.php","y.php"]
lib/.    exists=1 file=0 dir=1 opendir=["y.php"]
./lib    exists=1 file=0 dir=1 opendir=[".","..","sib.php","y.php"]
a        exists=1 file=0 dir=1 opendir=["sib.php"]
a/       exists=1 file=0 dir=1 opendir=["sib.php"]
a//      exists=1 file=0 dir=1 opendir=["sib.php"]
a//b     exists=1 file=0 dir=1 opendir=["c.php","sib.php","up.php"]
a/b      exists=0 file=0 dir=0 opendir=-
tail.php exists=1 file=0 dir=1 opendir=[]
x.php    exists=1 file=1 dir=0 opendir=-
nothing  exists=0 file=0 dir=0 opendir=-
dir/..   exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
dir//..  exists=1 file=0 dir=1 opendir=[".","a","dir","lib","only","sib.php","tail.php","x.php","y.php"]
