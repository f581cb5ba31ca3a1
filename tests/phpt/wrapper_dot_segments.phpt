--TEST--
zqarc:// dot segments and doubled slashes: stored names first, then resolved paths; relative includes and include_once inside an archive
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--INI--
allow_url_include=0
include_path=.
--FILE--
<?php
require __DIR__ . '/zq.inc';
set_error_handler(function ($no, $msg) {
    if (error_reporting() & $no) echo "  warning: $msg\n";
    return true;
});
zq_mounted_archive([
    'docs/readme.txt' => 'readme',
    'kept.txt' => 'kept',
    'odd/../kept.txt' => 'stored with dots',
    'a//b.txt' => 'stored with a doubled slash',
    'tmp/gone' => 'x',
    'index.php' => '<?php echo "index: ", __FILE__, " in ", __DIR__, "\n"; require_once __DIR__ . "/lib/util.php";',
    'lib/util.php' => '<?php $GLOBALS["util"] = ($GLOBALS["util"] ?? 0) + 1;',
    'lib/a.php' => '<?php echo "a: ", __FILE__, "\n"; include "b.php"; require_once __DIR__ . "/../lib/util.php";
                    return include __DIR__ . "/../docs/../shared/value.php";',
    'lib/b.php' => '<?php echo "b: ", __FILE__, "\n";',
    'shared/value.php' => '<?php return 42;',
]);
zqarc_delete('tmp/gone');

echo "-- each path: exists file dir size mtime | contents | listing\n";
$cases = [
    'docs/readme.txt', 'docs/./readme.txt', 'docs//readme.txt', 'lib/../docs/readme.txt', '/docs/readme.txt',
    './kept.txt', 'x/../kept.txt', 'odd/../kept.txt', 'a//b.txt', 'a/b.txt',
    'docs/readme.txt/', 'docs/readme.txt/.', 'docs/', 'docs/.', 'docs/sub/..', 'docs//', 'lib/..', '.', '',
    '..', '../kept.txt', 'docs/../../kept.txt', 'tmp/./gone', 'tmp/.', 'nothing/..x',
];
foreach ($cases as $inner) {
    $u = "zqarc://$inner";
    $get = @file_get_contents($u);
    $d = @opendir($u);
    $ls = $d ? json_encode(scandir($u)) : '-';
    if ($d) closedir($d);
    printf("%-24s %d %d %d %-3s %s | %s | %s\n", $inner, file_exists($u), is_file($u), is_dir($u),
           ($s = @filesize($u)) === false ? '-' : $s, @filemtime($u) === false ? '-' : 'y',
           $get === false ? '-' : $get, $ls);
}
$f = fopen('zqarc://docs/../nothing', 'r');
var_dump(opendir('zqarc://docs/../..'));

echo "-- includes\n";
include_once 'zqarc://index.php';
include_once 'zqarc://./index.php';
var_dump(include 'zqarc://lib/../lib/a.php');
require_once 'zqarc://lib//util.php';
require_once 'zqarc://lib/util.php';
echo "util ran ", $GLOBALS['util'], " time(s)\n";
set_include_path('zqarc://docs/../lib');
include 'b.php';
echo json_encode(array_values(array_filter(get_included_files(), fn ($f) => str_starts_with($f, 'zqarc:')))), "\n";
?>
--EXPECT--
-- each path: exists file dir size mtime | contents | listing
docs/readme.txt          1 1 0 6   y | readme | -
docs/./readme.txt        1 1 0 6   y | readme | -
docs//readme.txt         1 1 0 6   y | readme | -
lib/../docs/readme.txt   1 1 0 6   y | readme | -
/docs/readme.txt         1 1 0 6   y | readme | -
./kept.txt               1 1 0 4   y | kept | -
x/../kept.txt            1 1 0 4   y | kept | -
odd/../kept.txt          1 1 0 16  y | stored with dots | -
a//b.txt                 1 1 0 27  y | stored with a doubled slash | -
a/b.txt                  0 0 0 -   - | - | -
docs/readme.txt/         0 0 0 -   - | - | -
docs/readme.txt/.        0 0 0 -   - | - | -
docs/                    1 0 1 0   y | - | ["readme.txt"]
docs/.                   1 0 1 0   y | - | ["readme.txt"]
docs/sub/..              1 0 1 0   y | - | ["readme.txt"]
docs//                   1 0 1 0   y | - | ["readme.txt"]
lib/..                   1 0 1 0   y | - | ["a","docs","index.php","kept.txt","lib","odd","shared"]
.                        1 0 1 0   y | - | ["a","docs","index.php","kept.txt","lib","odd","shared"]
                         1 0 1 0   y | - | ["a","docs","index.php","kept.txt","lib","odd","shared"]
..                       0 0 0 -   - | - | -
../kept.txt              0 0 0 -   - | - | -
docs/../../kept.txt      0 0 0 -   - | - | -
tmp/./gone               0 0 0 -   - | - | -
tmp/.                    0 0 0 -   - | - | -
nothing/..x              0 0 0 -   - | - | -
  warning: fopen(zqarc://docs/../nothing): Failed to open stream: zqarc stream: 'docs/../nothing' not found in the mounted archive, or authentication failed
  warning: opendir(zqarc://docs/../..): Failed to open directory: zqarc dir: 'docs/../..' not found in the mounted archive
bool(false)
-- includes
index: zqarc://./index.php in zqarc://.
a: zqarc://lib/a.php
b: zqarc://lib/b.php
int(42)
util ran 1 time(s)
b: zqarc://lib/b.php
["zqarc:\/\/.\/index.php","zqarc:\/\/lib\/util.php","zqarc:\/\/lib\/a.php","zqarc:\/\/lib\/b.php","zqarc:\/\/shared\/value.php"]
