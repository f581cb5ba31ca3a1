--TEST--
zqvault.password_file: a process holding the file's passwords keeps its memory from its own user, unless zqvault.dumpable is set
--EXTENSIONS--
zqvault
posix
--SKIPIF--
<?php
if (PHP_OS_FAMILY !== 'Linux') die('skip the dumpable flag is Linux\'s');
if (posix_geteuid() !== 0) die('skip needs root (to run the engine as another user)');
if (!is_executable('/usr/bin/setpriv')) die('skip needs setpriv (util-linux)');
?>
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
chmod($d, 0755);
// Root's file, which nobody may read: as a pool's own file is its user's.
file_put_contents("$d/pw", "site-pw\n");
chmod("$d/pw", 0644);
file_put_contents("$d/probe.php", <<<'PHP'
<?php
// What any script of the worker's user can do to a dumpable process: read
// its memory through /proc (a debugger or another process of that user can
// attach as well).
$mem = @fopen('/proc/self/mem', 'r');
echo $mem ? 'memory open' : 'memory closed';
preg_match('/^zqvault\.password_file => (.*)$/m', (function () { ob_start(); phpinfo(INFO_MODULES); return ob_get_clean(); })(), $m);
echo ' | ', str_replace(dirname(__FILE__), 'DIR', $m[1] ?? '?'), "\n";
PHP);
chmod("$d/probe.php", 0644);

// Each run is a fresh engine as nobody: exec leaves a process dumpable, as
// a CLI run, a worker with FPM's process.dumpable or Apache's
// CoreDumpDirectory is.
$as_nobody = ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
foreach ([
    'no password at all' => [],
    'zqvault.password only' => ['zqvault.password=site-pw'],
    'password file' => ["zqvault.password_file=$d/pw"],
    'password file, zqvault.dumpable=1' => ["zqvault.password_file=$d/pw", 'zqvault.dumpable=1'],
    'password file, zqvault.dumpable=0' => ["zqvault.password_file=$d/pw", 'zqvault.dumpable=0'],
] as $what => $settings) {
    $cmd = array_merge($as_nobody, zq_php());
    foreach ($settings as $s) array_push($cmd, '-d', $s);
    [$rc, $out] = zq_spawn(array_merge($cmd, ["$d/probe.php"]));
    printf("%-34s %s", $what, $out);
}
?>
--EXPECT--
no password at all                 memory open | not set
zqvault.password only              memory open | not set
password file                      memory closed | DIR/pw (1 password loaded)
password file, zqvault.dumpable=1  memory open | DIR/pw (1 password loaded)
password file, zqvault.dumpable=0  memory closed | DIR/pw (1 password loaded)
