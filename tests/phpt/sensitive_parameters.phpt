--TEST--
Password parameters are sensitive: traces show Object(SensitiveParameterValue), never the password
--EXTENSIONS--
zqvault
--INI--
zend.exception_ignore_args=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo 1;');
// A warning raised inside the function becomes an exception thrown from
// within its frame, so the trace holds the frame's arguments.
set_error_handler(function ($no, $msg) { throw new ErrorException($msg); });
$calls = [
    'zqarc_mount' => fn() => zqarc_mount("$d/missing.zqa", 'archive-S3CRET'),
    'zqvault_encrypt_file' => fn() => zqvault_encrypt_file("$d/missing.php", "$d/out.php", 'file-S3CRET', true),
    'zqvault_encrypt_file, named' => fn() => zqvault_encrypt_file(source: "$d/missing.php", dest: "$d/out.php",
                                                                  use_aes: true, password: 'named-S3CRET'),
    'zqvault_set_password' => fn() => zqvault_set_password('runtime-S3CRET', 'extra'),
];
foreach ($calls as $what => $call) {
    try {
        $call();
        echo "$what: no exception\n";
    } catch (Throwable $e) {
        // The function's own frame (an error handler's frame comes first).
        $frame = array_values(array_filter($e->getTrace(), fn($f) => str_starts_with($f['function'], 'zq')))[0];
        $shown = $e->getTraceAsString() . print_r($e->getTrace(), true) . var_export($e->getTrace(), true);
        $args = array_map(fn($a) => is_object($a) ? get_class($a) : var_export($a, true), $frame['args']);
        echo "$what: ", get_class($e), "\n  #0 ", $frame['function'], '(', str_replace($d, '$d', implode(', ', $args)), ")\n",
             '  password shown: ', var_export(str_contains($shown, 'S3CRET'), true), "\n";
        foreach ($frame['args'] as $a) {
            if ($a instanceof SensitiveParameterValue) echo '  holds: ', $a->getValue(), "\n";
        }
    }
}
try {
    zqarc_mount("$d/missing.zqa", 'archive-S3CRET');
} catch (ErrorException $e) {
    echo preg_grep('/: zqarc_mount\(/', explode("\n", $e->getTraceAsString()))[1], "\n";
}
?>
--EXPECTF--
zqarc_mount: ErrorException
  #0 zqarc_mount('$d/missing.zqa', SensitiveParameterValue)
  password shown: false
  holds: archive-S3CRET
zqvault_encrypt_file: ErrorException
  #0 zqvault_encrypt_file('$d/missing.php', '$d/out.php', SensitiveParameterValue, true)
  password shown: false
  holds: file-S3CRET
zqvault_encrypt_file, named: ErrorException
  #0 zqvault_encrypt_file('$d/missing.php', '$d/out.php', SensitiveParameterValue, true)
  password shown: false
  holds: named-S3CRET
zqvault_set_password: ArgumentCountError
  #0 zqvault_set_password(SensitiveParameterValue, 'extra')
  password shown: false
  holds: runtime-S3CRET
#1 %s(%d): zqarc_mount('%s...', Object(SensitiveParameterValue))
