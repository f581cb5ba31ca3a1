<?php
// Page that writes into one archive shared by every thread of every server
// process, then goes back to its own thread's archive.
declare(strict_types=1);

require __DIR__ . '/lib/digest.php';
require __DIR__ . '/lib/store.php';

$cfg = zq_config();
$n = zq_page_number();
$slot = zq_own_slot($cfg);
$seq = zq_increment('meta/shared');

ob_start();
echo "shared page $n\n";
// Eight names per thread, rewritten in turn, so that the shared archive
// stops growing (compaction of a file other threads write is not for this
// page). The last write of each name says which one it was.
$name = sprintf('w/%03d-%d', $slot, $seq % 8);
$data = sprintf("seq %07d\n", $seq) . str_repeat("shared $n ", 50);
if (!zqarc_mount($cfg['shared'], $cfg['password'])) {
    throw new RuntimeException('cannot mount the shared archive');
}
try {
    $ok = zqarc_put($name, $data) && zqarc_get($name) === $data;
    echo 'shared put ', $ok ? 'ok' : 'FAILED', "\n";
} finally {
    if (!zqarc_mount(zq_slot_path($cfg, $slot), $cfg['password'])) {
        throw new RuntimeException('cannot mount the own archive again');
    }
}
echo 'back on own archive ', (int) zqarc_get('meta/slot') === $slot ? 'yes' : 'NO', "\n";
echo zq_variable_line('slot %03d seq %07d', $slot, $seq);
zq_finish(ob_get_clean());
