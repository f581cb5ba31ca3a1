--TEST--
zqarc_compact(): the archive keeps its permissions, and a symlinked mount path stays a link to the compacted file
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/real");
zq_new_archive("$d/real/a.zqa", 'pw-ident');
chmod("$d/real/a.zqa", 0640);
symlink('real/a.zqa', "$d/link.zqa");

var_dump(zqarc_mount("$d/link.zqa", 'pw-ident'));
var_dump(zqarc_put('one', '1'), zqarc_put('two', '2'), zqarc_delete('one'));
var_dump(zqarc_compact());
clearstatcache();
printf("mode %o, by the link %o\n", fileperms("$d/real/a.zqa") & 07777, fileperms("$d/link.zqa") & 07777);
var_dump(is_link("$d/link.zqa"), readlink("$d/link.zqa"));
var_dump(glob("$d/*.compact.tmp") ?: glob("$d/real/*.compact.tmp"));

// Written after the compaction, seen by the other name.
var_dump(zqarc_put('three', '3'));
var_dump(zqarc_mount("$d/real/a.zqa", 'pw-ident'), zqarc_list());
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
mode 640, by the link 640
bool(true)
string(10) "real/a.zqa"
array(0) {
}
bool(true)
bool(true)
array(2) {
  [0]=>
  string(5) "three"
  [1]=>
  string(3) "two"
}
