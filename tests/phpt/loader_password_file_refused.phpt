--TEST--
zqvault.password_file: a file that is not private to root or the reading user is refused in the engine's log at start-up, counts as not set, and a file that finds no password says why
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
// The engine may run without the posix extension (make test does).
if (trim((string)shell_exec('id -u')) !== '0') die('skip needs root to give a file to another user');
?>
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
chmod($d, 0755);
// Another user: any uid that is not root's. No account is needed for the
// kernel to give the file to it (and none is made, so nothing races with
// other programs editing /etc/passwd).
$taken = array_map(fn ($l) => (int)(explode(':', $l)[2] ?? -1), file('/etc/passwd', FILE_IGNORE_NEW_LINES));
for ($uid = 61000; in_array($uid, $taken, true); $uid++);

file_put_contents("$d/src.php", '<?php echo "decrypted\n";');
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'file-pw', true);
zqvault_encrypt_file("$d/src.php", "$d/env.php", 'env-pw', true);
$file = function (string $name, string $bytes, int $mode) use ($d) {
    file_put_contents("$d/$name", $bytes);
    chmod("$d/$name", $mode);
    return "$d/$name";
};
$cases = [
    'group-writable' => $file('g', "file-pw\n", 0620),
    'other-writable' => $file('o', "file-pw\n", 0602),
    'wrong owner' => $file('theirs', "file-pw\n", 0400),
    'a directory' => $d,
    'a FIFO' => "$d/fifo",
    'no password in it' => $file('blank', "\n\r\n", 0400),
    'missing, a name HTML would escape' => "$d/missing<&>",
    'a link to a good file' => "$d/link",
];
if (!chown("$d/theirs", $uid)) echo "cannot give the file away\n";
exec('mkfifo -m 600 ' . escapeshellarg("$d/fifo"));
symlink($file('good', "file-pw\n", 0400), "$d/link");

// The refused file counts as not set: the environment's password is next;
// without it, or under the rule (where the environment never counts), a
// file finds no password, and its Error says why. The refusal is one line of
// the engine's log at start-up, plain text although html_errors is on; the
// failing include adds its own line.
$script = "require '" . __DIR__ . "/zq.inc'; foreach (['aes', 'env'] as \$n) echo '  ', \$n, ': ', "
        . "trim(zq_run('$d/' . \$n . '.php')), PHP_EOL;";
$log = "$d/php.log";
$show = fn (string $s) => str_replace([$d, (string)$uid], ['DIR', 'UID'], $s);
foreach ($cases as $what => $path) {
    echo "-- $what\n";
    $ini = ['-d', "zqvault.password_file=$path", '-d', 'html_errors=1', '-d', 'log_errors=1', '-d', "error_log=$log"];
    $runs = ['environment' => [[], ['ZQVAULT_PASSWORD' => 'env-pw']]];
    // The words a file that finds no password adds are the same for every
    // reason; one refused file and the good one show them.
    if ($what === 'group-writable' || $what === 'a link to a good file')
        $runs += ['nothing else' => [[], []],
                  'the rule' => [['-d', "zqvault.require_encrypted=$d"], ['ZQVAULT_PASSWORD' => 'env-pw']]];
    foreach ($runs as $with => [$more, $env]) {
        @unlink($log);
        [$rc, $out] = zq_spawn(array_merge(zq_php(), $ini, $more, ['-r', $script]), $env);
        echo " $with:\n", $show(rtrim($out)), "\n";
        foreach (is_file($log) ? file($log, FILE_IGNORE_NEW_LINES) : [] as $line)
            echo '  log: ', $show(preg_replace('/^\[[^]]*\] /', '', $line)), "\n";
    }
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$path", '-d', 'error_log=/dev/null', '--ri', 'zqvault']));
    preg_match('/^zqvault\.password_file => .*$/m', $out, $m);
    echo '  ', $show($m[0]), "\n";
    var_dump(str_contains($out, 'file-pw'));
}
// Without error_log, the CLI's log is its standard error: the same line,
// and nothing on the standard output.
$p = proc_open(array_merge(zq_php(), ['-d', "zqvault.password_file=$d/g", '-d', 'html_errors=1', '-d', 'log_errors=1',
                                      '-r', 'echo "ran\n";']), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo "-- the CLI without error_log\n  out: ", trim(stream_get_contents($pipes[1])), "\n  err: ",
     $show(trim(stream_get_contents($pipes[2]))), "\n";
proc_close($p);
?>
--EXPECT--
-- group-writable
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/g": writable by group or others
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
 nothing else:
  aes: error: zqvault: cannot decrypt "FILE": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  env: error: zqvault: cannot decrypt "FILE": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  log: zqvault: cannot use zqvault.password_file "DIR/g": writable by group or others
  log: zqvault: cannot decrypt "DIR/aes.php": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  log: zqvault: cannot decrypt "DIR/env.php": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
 the rule:
  aes: error: zqvault: refused "FILE": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  env: error: zqvault: refused "FILE": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  log: zqvault: cannot use zqvault.password_file "DIR/g": writable by group or others
  log: zqvault: refused "DIR/aes.php": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  log: zqvault: refused "DIR/env.php": no password is set: zqvault.password_file "DIR/g" was refused at start-up (writable by group or others)
  zqvault.password_file => DIR/g (refused: writable by group or others)
bool(false)
-- other-writable
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/o": writable by group or others
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR/o (refused: writable by group or others)
bool(false)
-- wrong owner
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/theirs": owned by uid UID, neither root nor the reading user (uid 0)
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR/theirs (refused: owned by uid UID, neither root nor the reading user (uid 0))
bool(false)
-- a directory
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR": not a regular file
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR (refused: not a regular file)
bool(false)
-- a FIFO
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/fifo": not a regular file
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR/fifo (refused: not a regular file)
bool(false)
-- no password in it
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/blank": holds no password
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR/blank (refused: holds no password)
bool(false)
-- missing, a name HTML would escape
 environment:
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  log: zqvault: cannot use zqvault.password_file "DIR/missing<&>": cannot open: No such file or directory
  log: zqvault: cannot decrypt "DIR/aes.php": wrong password or damaged file
  zqvault.password_file => DIR/missing<&> (refused: cannot open: No such file or directory)
bool(false)
-- a link to a good file
 environment:
  aes: decrypted
  env: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  log: zqvault: cannot decrypt "DIR/env.php": wrong password or damaged file
 nothing else:
  aes: decrypted
  env: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  log: zqvault: cannot decrypt "DIR/env.php": wrong password or damaged file
 the rule:
  aes: decrypted
  env: error: zqvault: refused "FILE": wrong password or damaged file
  log: zqvault: refused "DIR/env.php": wrong password or damaged file
  zqvault.password_file => DIR/link (1 password loaded)
bool(false)
-- the CLI without error_log
  out: ran
  err: zqvault: cannot use zqvault.password_file "DIR/g": writable by group or others