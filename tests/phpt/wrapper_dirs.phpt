--TEST--
zqarc:// directories: sorted children, trailing slashes, snapshots, missing directories, long names
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
set_error_handler(function ($no, $msg) { echo "  warning: $msg\n"; return true; });
$ls = function (string $url) {
    $d = opendir($url);
    if ($d === false) { echo "$url: cannot open\n"; return; }
    $names = [];
    while (($n = readdir($d)) !== false) $names[] = $n;
    closedir($d);
    echo "$url: ", json_encode($names), "\n";
};

echo "-- nothing mounted\n";
$ls('zqarc://');

$long = str_repeat('n', 5000);
zq_mounted_archive([
    'a.txt' => '1', 'lib/x.php' => '1', 'lib/y.php' => '1', 'lib/sub/z.php' => '1',
    'sort/b' => '1', 'sort/ab' => '1', 'sort/B' => '1', 'sort/a' => '1',
    'e' => '1', 'e/b' => '1',
    'only//x' => '1', '/abs' => '1',
    "long/$long" => '1', 'long/zz' => '1', 'long/aa' => '1',
    'docs/readme' => '1',
]);
echo "-- listings\n";
foreach (['zqarc://', 'zqarc:///', 'zqarc://lib', 'zqarc://lib/', 'zqarc://lib//', 'zqarc://sort', 'zqarc://e',
          'zqarc://long', 'zqarc://a.txt', 'zqarc://nothing', 'zqarc://only'] as $u) {
    $ls($u);
}
var_dump(is_dir('zqarc://only'), is_file('zqarc://a.txt'));
echo json_encode(scandir('zqarc://lib')), "\n";

echo "-- snapshot, rewind, deletes\n";
$d = opendir('zqarc://lib');
zqarc_put('lib/new.php', '1');
$seen = [];
while (($n = readdir($d)) !== false) $seen[] = $n;
rewinddir($d);
$seen[] = readdir($d);
closedir($d);
echo json_encode($seen), "\n";
$ls('zqarc://lib');
zqarc_delete('docs/readme');
$ls('zqarc://docs');
zqarc_put('empty-check', '1');
zqarc_unmount();
zq_mounted_archive([]);
$ls('zqarc://');
?>
--EXPECT--
-- nothing mounted
  warning: opendir(zqarc://): Failed to open directory: zqarc dir: no archive mounted (call zqarc_mount() first)
zqarc://: cannot open
-- listings
zqarc://: ["a.txt","docs","e","lib","long","only","sort"]
zqarc:///: ["a.txt","docs","e","lib","long","only","sort"]
zqarc://lib: ["sub","x.php","y.php"]
zqarc://lib/: ["sub","x.php","y.php"]
zqarc://lib//: ["sub","x.php","y.php"]
zqarc://sort: ["B","a","ab","b"]
zqarc://e: ["b"]
zqarc://long: ["aa","zz"]
  warning: opendir(zqarc://a.txt): Failed to open directory: zqarc dir: 'a.txt' not found in the mounted archive
zqarc://a.txt: cannot open
  warning: opendir(zqarc://nothing): Failed to open directory: zqarc dir: 'nothing' not found in the mounted archive
zqarc://nothing: cannot open
zqarc://only: []
bool(true)
bool(true)
["sub","x.php","y.php"]
-- snapshot, rewind, deletes
["sub","x.php","y.php","sub"]
zqarc://lib: ["new.php","sub","x.php","y.php"]
  warning: opendir(zqarc://docs): Failed to open directory: zqarc dir: 'docs' not found in the mounted archive
zqarc://docs: cannot open
zqarc://: []
