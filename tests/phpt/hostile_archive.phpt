--TEST--
Damaged archive files (every truncation, bit flips) never crash a mount and never give altered data
--EXTENSIONS--
zqvault
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
zq_new_archive("$d/good.zqa", 'pw');
zqarc_mount("$d/good.zqa", 'pw');
zqarc_put('a.txt', 'alpha');
zqarc_unmount();
$good = file_get_contents("$d/good.zqa");
$variants = [];
for ($n = 0; $n < strlen($good); $n++) $variants["cut at $n"] = substr($good, 0, $n);
// Every bit of the header, and a bit of every byte of the records.
for ($i = 0; $i < strlen($good); $i++) {
    foreach ($i < 40 ? range(0, 7) : [$i % 8] as $bit) {
        $v = $good;
        $v[$i] = chr(ord($v[$i]) ^ (1 << $bit));
        $variants["flip $i.$bit"] = $v;
    }
}
$variants = zq_sample($variants);
zq_report_tried(count($variants));
$result = ['refused' => 0, 'intact' => 0, 'other' => []];
foreach ($variants as $what => $bytes) {
    file_put_contents("$d/bad.zqa", $bytes);
    if (!@zqarc_mount("$d/bad.zqa", 'pw')) { $result['refused']++; continue; }
    // A mounted damaged archive may have lost the entry's record, never changed it.
    $list = zqarc_list();
    $got = zqarc_get('a.txt');
    if ($list === ['a.txt'] && $got === 'alpha') $result['intact']++;
    elseif ($got !== false) $result['other'][] = $what;
    zqarc_unmount();
}
printf("%d variants: %d refused, %d intact, altered: %s\n", count($variants), $result['refused'], $result['intact'],
       $result['other'] ? implode(',', $result['other']) : 'none');
var_dump(zqarc_mount("$d/good.zqa", 'pw'), zqarc_get('a.txt'));
?>
--EXPECTF--
%d variants: %d refused, %d intact, altered: none
bool(true)
string(5) "alpha"
