--TEST--
open_basedir and failed includes behave for encrypted files as for plain ones, with the engine's messages once
--EXTENSIONS--
zqvault
--FILE--
<?php
require __DIR__ . '/zq.inc';
// open_basedir stays in force until the end: the --CLEAN-- section removes it.
$d = __DIR__ . '/loader_open_basedir.tmp';
@mkdir($d);
mkdir("$d/in");
mkdir("$d/out");
file_put_contents("$d/src.php", '<?php echo "ran ", basename(__FILE__), "\n";');
zqvault_encrypt_file("$d/src.php", "$d/in/ok.php");
zqvault_encrypt_file("$d/src.php", "$d/out/secret.php");
ini_set('open_basedir', "$d/in");
include "$d/in/ok.php";
$r = include "$d/out/secret.php";
var_dump($r);
$r = include "$d/in/missing.php";
var_dump($r);
?>
--CLEAN--
<?php
require __DIR__ . '/zq.inc';
zq_rmtree(__DIR__ . '/loader_open_basedir.tmp');
?>
--EXPECTF--
ran ok.php

Warning: include(): open_basedir restriction in effect. File(%s/out/secret.php) is not within the allowed path(s): (%s/in) in %s on line %d

Warning: include(%s/out/secret.php): Failed to open stream: Operation not permitted in %s on line %d

Warning: include(): Failed opening '%s/out/secret.php' for inclusion (include_path='%s') in %s on line %d
bool(false)

Warning: include(%s/in/missing.php): Failed to open stream: No such file or directory in %s on line %d

Warning: include(): Failed opening '%s/in/missing.php' for inclusion (include_path='%s') in %s on line %d
bool(false)
