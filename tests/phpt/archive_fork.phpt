--TEST--
zqarc_* after pcntl_fork(): parent and child share a mount and every acknowledged put of both sides is kept
--EXTENSIONS--
zqvault
pcntl
--SKIPIF--
<?php require __DIR__ . '/zq.inc'; if (!zq_cli()) die('skip zqvault tool not built'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
// Not zq_tmpdir(): its shutdown function would run in the child too and
// remove the directory under the parent.
$d = sys_get_temp_dir() . '/zqt-fork-' . getmypid() . '-' . bin2hex(random_bytes(4));
mkdir($d);
$arc = "$d/shared.zqa";
zq_new_archive($arc, 'fork-pw');
var_dump(zqarc_mount($arc, 'fork-pw'));

const N = 60;
// Each side puts its own names, one commit each, and notes the ones that
// were acknowledged; the parent compacts now and then, which makes a put of
// the other side fail once (it is tried again).
function side(string $who, string $log): void {
    $acked = [];
    for ($i = 0; $i < N; $i++) {
        for ($try = 0; $try < 5; $try++) {
            if (@zqarc_put("$who/$i", str_repeat("$who$i.", 1 + $i % 7))) { $acked[] = $i; break; }
        }
        if ($who === 'parent' && $i % 20 === 19) @zqarc_compact();
    }
    file_put_contents($log, implode("\n", $acked));
}

$pid = pcntl_fork();
if ($pid === 0) {
    side('child', "$d/child.log");
    exit(0);
}
side('parent', "$d/parent.log");
pcntl_waitpid($pid, $status);
var_dump(pcntl_wifexited($status) && pcntl_wexitstatus($status) === 0);

// A fresh mount sees what both sides were told was committed.
var_dump(zqarc_mount($arc, 'fork-pw'));
$missing = 0;
foreach (['parent', 'child'] as $who) {
    $ok = array_filter(explode("\n", (string)file_get_contents("$d/$who.log")), 'strlen');
    foreach ($ok as $i) {
        if (zqarc_get("$who/$i") !== str_repeat("$who$i.", 1 + $i % 7)) $missing++;
    }
    echo "$who: ", count($ok) > N / 2 ? 'most commits acknowledged' : 'too few: ' . count($ok), "\n";
}
echo "missing or unreadable: $missing\n";
zqarc_unmount();
zq_rmtree($d);
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
parent: most commits acknowledged
child: most commits acknowledged
missing or unreadable: 0
