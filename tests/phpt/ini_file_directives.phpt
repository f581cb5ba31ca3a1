--TEST--
debian/zqvault.ini names every directive the module registers, commented out with its default after a comment, and no other
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
if (!is_file(__DIR__ . '/../../debian/zqvault.ini')) die('skip no debian/ beside the tests');
?>
--FILE--
<?php
$lines = file(__DIR__ . '/../../debian/zqvault.ini', FILE_IGNORE_NEW_LINES);
// An ini file's spellings of a switch.
$norm = fn(string $v): string => match (strtolower(trim($v))) {
    'off', 'no', 'false', '0' => '0',
    'on', 'yes', 'true', '1' => '1',
    default => trim($v),
};
$listed = [];
foreach ($lines as $i => $line) {
    if (!preg_match('/^;\s*(zqvault\.\w+)\s*=(.*)$/', $line, $m)) continue;
    $listed[$m[1]] = ['value' => $m[2], 'explained' => $i > 0 && preg_match('/^;\s+\S/', $lines[$i - 1]) === 1];
}
$registered = (new ReflectionExtension('zqvault'))->getINIEntries();
$faults = [];
foreach ($registered as $name => $default) {
    if (!isset($listed[$name])) { $faults[] = "$name: not in the file"; continue; }
    if ($norm($listed[$name]['value']) !== $norm((string)$default))
        $faults[] = "$name: the file gives \"" . trim($listed[$name]['value']) . "\", the default is \"$default\"";
    if (!$listed[$name]['explained']) $faults[] = "$name: no comment above it";
}
foreach (array_diff_key($listed, $registered) as $name => $_) $faults[] = "$name: in the file, not registered";
echo count($registered) >= 4 ? "the module registers its directives\n" : "the module registers too few directives\n";
echo $faults ? implode("\n", $faults) . "\n" : "every one listed with its default and a comment\n";
?>
--EXPECT--
the module registers its directives
every one listed with its default and a comment
