--TEST--
zqvault.password_file: a file that is not private to root or the reading user is refused with a warning and counts as not set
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
    'missing' => "$d/missing",
    'a link to a good file' => "$d/link",
];
if (!chown("$d/theirs", $uid)) echo "cannot give the file away\n";
exec('mkfifo -m 600 ' . escapeshellarg("$d/fifo"));
symlink($file('good', "file-pw\n", 0400), "$d/link");

// The refused file counts as not set: the environment's password is next.
$script = "require '" . __DIR__ . "/zq.inc'; foreach (['aes', 'env'] as \$n) echo '  ', \$n, ': ', "
        . "trim(zq_run('$d/' . \$n . '.php')), PHP_EOL;";
foreach ($cases as $what => $path) {
    echo "-- $what\n";
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$path", '-r', $script]),
                           ['ZQVAULT_PASSWORD' => 'env-pw']);
    echo str_replace([$d, (string)$uid], ['DIR', 'UID'], trim($out)), "\n";
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', "zqvault.password_file=$path", '--ri', 'zqvault']));
    preg_match('/^zqvault\.password_file => .*$/m', $out, $m);
    echo '  ', str_replace([$d, (string)$uid], ['DIR', 'UID'], $m[0]), "\n";
    var_dump(str_contains($out, 'file-pw'));
}
?>
--EXPECT--
-- group-writable
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/g": writable by group or others in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/g (refused: writable by group or others)
bool(false)
-- other-writable
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/o": writable by group or others in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/o (refused: writable by group or others)
bool(false)
-- wrong owner
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/theirs": owned by uid UID, neither root nor the reading user (uid 0) in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/theirs (refused: owned by uid UID, neither root nor the reading user (uid 0))
bool(false)
-- a directory
Warning: PHP Startup: zqvault.password_file: cannot use "DIR": not a regular file in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR (refused: not a regular file)
bool(false)
-- a FIFO
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/fifo": not a regular file in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/fifo (refused: not a regular file)
bool(false)
-- no password in it
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/blank": holds no password in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/blank (refused: holds no password)
bool(false)
-- missing
Warning: PHP Startup: zqvault.password_file: cannot use "DIR/missing": cannot open: No such file or directory in Unknown on line 0
  aes: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  env: decrypted
  zqvault.password_file => DIR/missing (refused: cannot open: No such file or directory)
bool(false)
-- a link to a good file
aes: decrypted
  env: error: zqvault: cannot decrypt "FILE": wrong password or damaged file
  zqvault.password_file => DIR/link (1 password loaded)
bool(false)
