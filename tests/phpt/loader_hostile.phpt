--TEST--
Damaged encrypted files (every truncation, every bit flip of a small file) never crash, never run altered code and never show their bytes
--EXTENSIONS--
zqvault
--INI--
opcache.enable_cli=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
$code = '<?php echo "intact\n";';
file_put_contents("$d/src.php", $code);
zqvault_encrypt_file("$d/src.php", "$d/scramble.php");
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'pw', true);
zqvault_set_password('pw');
foreach (['scramble', 'aes'] as $mode) {
    $good = file_get_contents("$d/$mode.php");
    $variants = [];
    for ($n = 0; $n < strlen($good); $n++) $variants["cut at $n"] = substr($good, 0, $n);
    for ($i = 0; $i < strlen($good); $i++) {
        for ($bit = 0; $bit < 8; $bit++) {
            $v = $good;
            $v[$i] = chr(ord($v[$i]) ^ (1 << $bit));
            $variants["flip $i.$bit"] = $v;
        }
    }
    $variants = zq_sample($variants);
    zq_report_tried(count($variants));
    $counts = ['intact' => 0, 'refused' => 0, 'stored' => 0];
    $other = $decrypted = [];
    foreach ($variants as $what => $bytes) {
        // A fresh name each time: the engine compiles every variant anew.
        $f = "$d/v" . md5($what . $mode) . '.php';
        file_put_contents($f, $bytes);
        $out = zq_run($f);
        unlink($f);
        $magic = in_array(substr($bytes, 0, 9), ['ZQ_ENC_V2', 'ZQ_ENC_V3'], true);
        if ($out === "intact\n") { $counts['intact']++; $decrypted[] = $what; }
        elseif ($magic && str_starts_with($out, 'error: zqvault: cannot decrypt "FILE": ')) $counts['refused']++;
        // Without a magic it is no encrypted file: the engine gets it as it is.
        elseif (!$magic && $out === $bytes) $counts['stored']++;
        else $other[] = $what;
    }
    // In AES mode only the bytes no reader looks at (version, reserved) may
    // change and still decrypt: 5 bytes x 8 bits. Byte 11 names the key's
    // derivation and byte 12 the layout: any flip of either refuses the file. Scramble mode has no
    // authentication: zlib's own checks decide, and bits it ignores (the
    // padding after the last block) may change too.
    printf("%s: %d variants, %d decrypted, %d refused, %d without a magic as stored, other: %s\n", $mode,
           count($variants), $counts['intact'], $counts['refused'], $counts['stored'],
           $other ? implode(',', $other) : 'none');
    if ($mode === 'aes') {
        $ignored = array_values(array_filter(array_keys($variants), fn($k) => preg_match('/^flip (9|1[3-6])\./', $k)));
        echo "aes: decrypted exactly the flips of version and reserved bytes: ", var_export($decrypted === $ignored, true), "\n";
    }
}
?>
--EXPECTF--
scramble: %d variants, %d decrypted, %d refused, %d without a magic as stored, other: none
aes: %d variants, %d decrypted, %d refused, %d without a magic as stored, other: none
aes: decrypted exactly the flips of version and reserved bytes: true
