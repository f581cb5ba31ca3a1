--TEST--
Every file the loader refuses or cannot decrypt leaves one line in the server's log, also when the script catches the Error; a file that keeps failing is logged once per process
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--ENV--
ZQVAULT_PASSWORD=
--INI--
log_errors=1
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php $ran = true;');
zqvault_encrypt_file("$d/src.php", "$d/wrong.php", 'not-ours', true);
zqvault_encrypt_file("$d/src.php", "$d/good.php", 'pw', true);
file_put_contents("$d/damaged.php", substr(file_get_contents("$d/good.php"), 0, 70));
file_put_contents("$d/two\nlines.php", file_get_contents("$d/damaged.php"));
$log = "$d/error.log";
ini_set('error_log', $log);
zqvault_set_password('pw');

$try = function (string $file) {
    try {
        include $file;
    } catch (Error $e) {
        // The application's own error page: nothing of the reason shown.
    }
};
$lines = function () use ($log, $d) {
    $got = file_exists($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
    return array_map(fn($l) => str_replace($d, 'DIR', preg_replace('/^\[[^]]+\] /', '', $l)), $got);
};

// Each file three times, as three requests of one worker would.
for ($i = 0; $i < 3; $i++) foreach (['wrong.php', 'damaged.php', "two\nlines.php", 'good.php'] as $f) $try("$d/$f");
// The same file failing for another reason is another line (a file that
// ran would come from opcache's cache, when it is on).
zqvault_set_password('');
$try("$d/wrong.php");
$try("$d/wrong.php");
echo implode("\n", $lines()), "\n--\n";

// Past the bound, the oldest pairs are forgotten (and logged again), so a
// burst of failing files cannot grow the memory.
@unlink($log);
zqvault_set_password('pw');
for ($i = 0; $i < 70; $i++) {
    copy("$d/damaged.php", "$d/m$i.php");
    $try("$d/m$i.php");
}
$try("$d/m69.php");
$try("$d/m0.php");
$got = $lines();
echo count($got), " lines, the last: ", end($got), "\n--\n";

// With log_errors off nothing is logged, as for the engine's own errors.
@unlink($log);
ini_set('log_errors', '0');
$try("$d/damaged.php");
var_dump(file_exists($log));
ini_set('log_errors', '1');

// Under zqvault.require_encrypted: a plain file the application includes
// and catches, as the server logs it.
mkdir("$d/app");
file_put_contents("$d/app/plain.php", '<?php echo "plain ran\n";');
file_put_contents("$d/main.php", '<?php for ($i = 0; $i < 3; $i++) { try { include __DIR__ . "/app/plain.php"; } catch (Error $e) { echo "caught: ", $e->getMessage(), "\n"; } }');
[$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.require_encrypted=$d/app", '-d', 'log_errors=1',
                                              '-d', "error_log=$d/rule.log", "$d/main.php"]));
echo "exit $rc\n", str_replace($d, 'DIR', $out);
echo implode("\n", array_map(fn($l) => str_replace($d, 'DIR', preg_replace('/^\[[^]]+\] /', '', $l)),
                             file("$d/rule.log", FILE_IGNORE_NEW_LINES))), "\n";
?>
--EXPECT--
zqvault: cannot decrypt "DIR/wrong.php": wrong password or damaged file
zqvault: cannot decrypt "DIR/damaged.php": wrong password or damaged file
zqvault: cannot decrypt "DIR/two\x0alines.php": wrong password or damaged file
zqvault: cannot decrypt "DIR/wrong.php": no password is set
--
71 lines, the last: zqvault: cannot decrypt "DIR/m0.php": wrong password or damaged file
--
bool(false)
exit 0
caught: zqvault: refused "DIR/app/plain.php": not encrypted
caught: zqvault: refused "DIR/app/plain.php": not encrypted
caught: zqvault: refused "DIR/app/plain.php": not encrypted
zqvault: refused "DIR/app/plain.php": not encrypted
