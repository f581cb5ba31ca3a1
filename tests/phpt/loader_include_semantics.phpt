--TEST--
An encrypted file is the file the engine resolved: __FILE__, __DIR__, include_path, _once, included files
--EXTENSIONS--
zqvault
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/lib");
mkdir("$d/elsewhere/lib", 0777, true);
// The same relative name exists under the current directory with other
// contents: the hook must not pick that one up.
file_put_contents("$d/elsewhere/lib/a.php", '<?php echo "WRONG FILE\n";');
file_put_contents("$d/src.php", '<?php
echo "file=", substr(__FILE__, strlen(ZQ_BASE)), " dir=", substr(__DIR__, strlen(ZQ_BASE)), "\n";
include __DIR__ . "/b.php";
return 42;');
zqvault_encrypt_file("$d/src.php", "$d/lib/a.php");
file_put_contents("$d/src.php", '<?php echo "b included from ", basename(__DIR__), "\n";');
zqvault_encrypt_file("$d/src.php", "$d/lib/b.php");
unlink("$d/src.php");
define('ZQ_BASE', $d);

chdir("$d/elsewhere");
set_include_path($d);
var_dump(include 'lib/a.php');
var_dump(include_once "$d/lib/a.php");
var_dump(require_once "$d/lib/a.php");
foreach (get_included_files() as $f) {
    if (str_starts_with($f, $d)) echo substr($f, strlen($d)), "\n";
}
?>
--EXPECT--
file=/lib/a.php dir=/lib
b included from lib
int(42)
bool(true)
bool(true)
/lib/a.php
/lib/b.php
