<?php
// Page that reads, includes and writes through this thread's mounted archive.
declare(strict_types=1);

require __DIR__ . '/lib/digest.php';
require __DIR__ . '/lib/store.php';

$cfg = zq_config();
$n = zq_page_number();
$slot = zq_own_slot($cfg);

ob_start();
echo "archive page $n\n";
foreach (['css/site.css', 'data/items.json', 'text/notes.txt', 'text/license.txt'] as $name) {
    $data = file_get_contents("zqarc://$name");
    printf("entry %s %d %s\n", $name, strlen($data), sha1($data));
}
echo 'dir text: ', implode(',', scandir('zqarc://text')), "\n";
printf("size css/site.css %d\n", filesize('zqarc://css/site.css'));

// Code from the archive: a plain file and an AES-encrypted one, which the
// loader decrypts with the server's password as it would a file on disk.
include_once 'zqarc://lib/helper.php';
include_once 'zqarc://lib/helper_aes.php';
echo zq_helper($n), "\n", zq_helper_aes($n), "\n";

// A write that must be readable at once, through both interfaces.
$payload = str_repeat(sha1("payload $n"), 16);
$count = zq_increment('meta/counter', $payload);
$back = zqarc_get('meta/counter');
$ok = $back === $count . "\n" . $payload && file_get_contents('zqarc://meta/counter') === $back;
echo 'put ', $ok ? 'ok' : 'MISMATCH', "\n";
if ($count % 16 === 0 && !zqarc_put('log/' . ($count / 16 % 8), $payload)) {
    echo "log put failed\n";
}
// Keeps the thread's file small; the handle moves to the rewritten file.
if ($count % 512 === 0) {
    echo zqarc_compact() ? '' : "compact failed\n";
}
echo zq_variable_line('slot %03d count %07d', $slot, $count);
zq_finish(ob_get_clean());
