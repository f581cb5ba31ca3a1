--TEST--
A runtime password does not show in the information table
--EXTENSIONS--
zqvault
--FILE--
<?php
zqvault_set_password('runtime-pass');
ob_start();
phpinfo(INFO_MODULES);
$info = ob_get_clean();
preg_match('/^zqvault\.password => .*$/m', $info, $m);
echo $m[0], "\n";
var_dump(str_contains($info, 'runtime-pass'));
?>
--EXPECT--
zqvault.password => not set
bool(false)
