--TEST--
zqarc_* functions: results, warnings, mount changes, list order, round trips
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$show = function (string $what, $v) { echo $what, ' => ', json_encode($v, JSON_INVALID_UTF8_SUBSTITUTE), "\n"; };

echo "-- nothing mounted\n";
$show('unmount', zqarc_unmount());
$show('list', zqarc_list());
$show('get', zqarc_get('a'));
$show('put', zqarc_put('a', 'x'));
$show('delete', zqarc_delete('a'));
$show('compact', zqarc_compact());

echo "-- mount\n";
$d = zq_tmpdir();
zq_new_archive("$d/one.zqa", 'pw-one');
zq_new_archive("$d/two.zqa", 'pw-two');
$show('wrong password', zqarc_mount("$d/one.zqa", 'nope'));
$show('missing file', zqarc_mount("$d/none.zqa", 'pw-one'));
$show('mount one', zqarc_mount("$d/one.zqa", 'pw-one'));
$show('put b', zqarc_put('b', "bin\0ary"));
$show('put a', zqarc_put('a', 'first'));
$show('empty password keeps the mount', zqarc_mount("$d/two.zqa", ''));
$show('list', zqarc_list());

echo "-- entries\n";
$show('get b keeps NUL bytes', zqarc_get('b') === "bin\0ary");
$show('get missing', zqarc_get('zzz'));
$show('put empty data', zqarc_put('c', ''));
$show('put empty name', zqarc_put('', 'x'));
$show('update b', zqarc_put('b', 'second'));
$show('list keeps order', zqarc_list());
$show('delete a', zqarc_delete('a'));
$show('delete a again', zqarc_delete('a'));
$show('get deleted', zqarc_get('a'));
$show('list', zqarc_list());
$show('revive a', zqarc_put('a', 'back'));
$show('put c', zqarc_put('c', 'new'));
$show('list', zqarc_list());
$show('compact', zqarc_compact());
$show('list after compact (reversed)', zqarc_list());
$show('get after compact', [zqarc_get('a'), zqarc_get('b'), zqarc_get('c')]);

echo "-- remount and switch\n";
$show('unmount', zqarc_unmount());
$show('mount one again', zqarc_mount("$d/one.zqa", 'pw-one'));
$show('list', zqarc_list());
$show('mount two', zqarc_mount("$d/two.zqa", 'pw-two'));
$show('list', zqarc_list());

echo "-- arguments\n";
foreach ([
    fn() => zqarc_get(),
    fn() => zqarc_list(1),
    fn() => zqarc_get([]),
    fn() => zqarc_mount("$d/one.zqa\0x", 'pw-one'),
    fn() => zqarc_put("a\0b", 'x'),
    fn() => zqarc_get("a\0b"),
    fn() => zqarc_delete("a\0b"),
] as $f) {
    try { $f(); } catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(), "\n"; }
}
$show('still mounted', zqarc_list());
?>
--EXPECTF--
-- nothing mounted
unmount => false
list => []

Warning: zqarc_get(): zqarc_get: no archive mounted (call zqarc_mount() first) in %s on line %d
get => false

Warning: zqarc_put(): zqarc_put: no archive mounted (call zqarc_mount() first) in %s on line %d
put => false

Warning: zqarc_delete(): zqarc_delete: no archive mounted (call zqarc_mount() first) in %s on line %d
delete => false

Warning: zqarc_compact(): zqarc_compact: no archive mounted (call zqarc_mount() first) in %s on line %d
compact => false
-- mount

Warning: zqarc_mount(): zqarc_mount: cannot open '%s/one.zqa' (wrong password or corrupted archive) in %s on line %d
wrong password => false

Warning: zqarc_mount(): zqarc_mount: cannot open '%s/none.zqa' (no such file) in %s on line %d
missing file => false
mount one => true
put b => true
put a => true

Warning: zqarc_mount(): zqarc_mount: cannot open '%s/two.zqa' (missing or empty argument) in %s on line %d
empty password keeps the mount => false
list => ["a","b"]
-- entries
get b keeps NUL bytes => true
get missing => false

Warning: zqarc_put(): zqarc_put: write failed (missing or empty argument) in %s on line %d
put empty data => false

Warning: zqarc_put(): zqarc_put: write failed (missing or empty argument) in %s on line %d
put empty name => false
update b => true
list keeps order => ["a","b"]
delete a => true
delete a again => false
get deleted => false
list => ["b"]
revive a => true
put c => true
list => ["c","a","b"]
compact => true
list after compact (reversed) => ["b","a","c"]
get after compact => ["back","second","new"]
-- remount and switch
unmount => true
mount one again => true
list => ["b","a","c"]
mount two => true
list => []
-- arguments
ArgumentCountError: zqarc_get() expects exactly 1 argument, 0 given
ArgumentCountError: zqarc_list() expects exactly 0 arguments, 1 given
TypeError: zqarc_get(): Argument #1 ($vpath) must be of type string, array given
ValueError: zqarc_mount(): Argument #1 ($archive) must not contain any null bytes
ValueError: zqarc_put(): Argument #1 ($vpath) must not contain any null bytes
ValueError: zqarc_get(): Argument #1 ($vpath) must not contain any null bytes
ValueError: zqarc_delete(): Argument #1 ($vpath) must not contain any null bytes
still mounted => []
