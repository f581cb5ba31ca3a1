--TEST--
Small encrypted files and archive entries load under a small memory_limit, as their plain copies do
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
?>
--INI--
memory_limit=2M
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
file_put_contents("$d/src.php", '<?php echo "small file ran\n";');
zqvault_encrypt_file("$d/src.php", "$d/scramble.php");
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'pw', true);
zqvault_set_password('pw');
include "$d/scramble.php";
include "$d/aes.php";
zq_mounted_archive(['lib/x.php' => '<?php echo "archive entry ran\n";', 'a.txt' => "entry text\n"]);
include 'zqarc://lib/x.php';
echo zqarc_get('a.txt'), file_get_contents('zqarc://a.txt');
echo "limit ", ini_get('memory_limit'), "\n";
?>
--EXPECT--
small file ran
small file ran
archive entry ran
entry text
entry text
limit 2M
