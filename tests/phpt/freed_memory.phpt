--TEST--
No block the module or zlib frees still holds plaintext: an include of an AES, a scramble-mode and an archive file, zqarc_get, zqarc_put, zqarc_compact, zqvault_encrypt_file and includes and reads that end in the memory_limit error (every freed block scanned for a marker)
--EXTENSIONS--
zqvault
--SKIPIF--
<?php
require __DIR__ . '/zq.inc';
if (!zq_cli()) die('skip zqvault tool not built');
if (getenv('USE_ZEND_ALLOC') === '0' || getenv('ZQ_SLOW_CHECKER')) die('skip preloads its own free(); runs its own memory checker');
exec('c++ --version 2>/dev/null', $o, $rc);
if ($rc !== 0) die('skip no C++ compiler for the preloaded free()');
?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
exec('c++ -shared -fPIC -O1 -o ' . escapeshellarg("$d/freed_scan.so") . ' '
     . escapeshellarg(dirname(__DIR__) . '/faults/freed_scan.cpp') . ' -ldl 2>&1', $o, $rc);
if ($rc !== 0) die("cannot build the preload:\n" . implode("\n", $o));

// The marker reaches the child only in the plaintext of the files below and
// in the file the scanner reads it from, never in its script.
$marker = 'freed-marker-' . bin2hex(random_bytes(8));
file_put_contents("$d/marker", $marker);
$code = fn(string $what) => "<?php\n// $marker\n" . str_repeat("\$rows[] = ['$what', '$marker'];\n", 2000)
                            . "echo '$what ran', \"\\n\";\n";
file_put_contents("$d/src.php", $code('aes'));
zqvault_encrypt_file("$d/src.php", "$d/aes.php", 'file-pw', true);
file_put_contents("$d/src.php", $code('scramble'));
zqvault_encrypt_file("$d/src.php", "$d/scramble.php");
file_put_contents("$d/plain.php", $code('plain'));
// Beyond what memory_limit leaves in the child: its plaintext never fits.
file_put_contents("$d/src.php", $code('big') . str_repeat("// $marker\n", 600000));
zqvault_encrypt_file("$d/src.php", "$d/big.php", 'file-pw', true);
unlink("$d/src.php");
mkdir("$d/tree/lib", 0777, true);
file_put_contents("$d/tree/lib/page.php", $code('entry'));
file_put_contents("$d/tree/page.html", str_repeat("<p>$marker</p>\n", 3000));
file_put_contents("$d/tree/big.html", str_repeat("<p>$marker</p>\n", 600000));
$p = proc_open([zq_cli(), 'archive', 'create', '--quiet', "$d/a.zqa", "$d/tree"], [], $pipes, null, ['ZQVAULT_PASSWORD' => 'pw']);
if (proc_close($p) !== 0) die("archive create failed\n");

$child = <<<'PHP'
[, $op, $d] = $argv;
zqvault_set_password('file-pw');
copy("$d/a.zqa", "$d/run.zqa");
zqarc_mount("$d/run.zqa", 'pw');
switch ($op) {
    // The one case that must hit: a name the script gives zqarc_get is
    // copied into a string the module frees as it is, names being no secret.
    case 'control': var_dump(zqarc_get('no/such/entry/' . file_get_contents("$d/marker"))); break;
    case 'include aes': include "$d/aes.php"; break;
    case 'include scramble': include "$d/scramble.php"; break;
    case 'include zqarc': include 'zqarc://lib/page.php'; break;
    case 'zqarc_get': echo strlen(zqarc_get('page.html')), " bytes\n"; break;
    case 'file_get_contents zqarc': echo strlen(file_get_contents('zqarc://page.html')), " bytes\n"; break;
    case 'zqarc_put': var_dump(zqarc_put('copy.php', file_get_contents("$d/plain.php"))); break;
    case 'zqarc_compact': var_dump(zqarc_compact()); break;
    case 'zqvault_encrypt_file':
        var_dump(zqvault_encrypt_file("$d/plain.php", "$d/out-aes.php", 'pw', true),
                 zqvault_encrypt_file("$d/plain.php", "$d/out-scramble.php"));
        break;
    case 'include over memory_limit': include "$d/big.php"; break;
    case 'zqarc_get over memory_limit': zqarc_get('big.html'); break;
}
echo "end\n";
PHP;
$env = ['LD_PRELOAD' => "$d/freed_scan.so", 'ZQ_FREED_MARKER_FILE' => "$d/marker", 'USE_ZEND_ALLOC' => '1',
        'PATH' => getenv('PATH')];
$ops = ['control', 'include aes', 'include scramble', 'include zqarc', 'zqarc_get', 'file_get_contents zqarc',
        'zqarc_put', 'zqarc_compact', 'zqvault_encrypt_file', 'include over memory_limit',
        'zqarc_get over memory_limit'];
foreach ($ops as $op) {
    [$rc, $out] = zq_spawn(array_merge(zq_php(), ['-d', 'memory_limit=8M', '-r', $child, $op, $d]), $env);
    if (!str_contains($out, "freed_scan: armed\n")) echo "$op: the scanner was not loaded\n$out\n";
    $hits = substr_count($out, 'freed_scan: hit');
    $body = trim(preg_replace(['/^freed_scan: .*\n/m', '/ of 8388608 bytes exhausted.*/'], ['', ' exhausted'], $out));
    printf("%-28s exit %d, %s, %s\n", $op, $rc, $hits ? "$hits freed blocks held plaintext" : 'no freed block held plaintext',
           str_replace("\n", ' | ', $body));
}
?>
--EXPECTF--
control                      exit 0, %d freed blocks held plaintext, bool(false) | end
include aes                  exit 0, no freed block held plaintext, aes ran | end
include scramble             exit 0, no freed block held plaintext, scramble ran | end
include zqarc                exit 0, no freed block held plaintext, entry ran | end
zqarc_get                    exit 0, no freed block held plaintext, %d bytes | end
file_get_contents zqarc      exit 0, no freed block held plaintext, %d bytes | end
zqarc_put                    exit 0, no freed block held plaintext, bool(true) | end
zqarc_compact                exit 0, no freed block held plaintext, bool(true) | end
zqvault_encrypt_file         exit 0, no freed block held plaintext, bool(true) | bool(true) | end
include over memory_limit    exit 255, no freed block held plaintext, Fatal error: Allowed memory size exhausted
zqarc_get over memory_limit  exit 255, no freed block held plaintext, Fatal error: Allowed memory size exhausted
