--TEST--
Phars of every kind run as they do without the module: as the main script, included, through phar://, under a small memory_limit
--EXTENSIONS--
zqvault
phar
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--INI--
phar.readonly=0
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
// The phars are made in a child: the engine's phar cannot include a phar it
// has just compressed in the same process.
$make = <<<'PHP'
$d = $argv[1];
$kinds = ['plain' => ['phar', Phar::NONE], 'gz' => ['phar', Phar::GZ], 'bz2' => ['phar', Phar::BZ2],
          'tar' => ['phar.tar', Phar::NONE], 'zip' => ['phar.zip', Phar::NONE]];
if (!extension_loaded('bz2')) unset($kinds['bz2']);
foreach ($kinds as $k => [$ext, $comp]) {
    $p = new Phar("$d/app-$k.$ext");
    $p->addFromString('index.php', "<?php echo 'index of $k; '; require __DIR__ . '/lib.php';");
    $p->addFromString('lib.php', "<?php echo 'lib of $k';");
    $p->setStub('<?php include "phar://" . __FILE__ . "/index.php"; __HALT_COMPILER();');
    if ($comp !== Phar::NONE) {
        $p->compress($comp);
        unset($p);
        unlink("$d/app-$k.$ext");
    }
}
// A tar-based phar with a large entry it never reads: it runs in far less
// memory than its size.
$p = new Phar("$d/app-big.phar.tar");
$p->addFromString('index.php', "<?php echo 'index of big';");
$p->addFromString('blob.bin', random_bytes(24 << 20));
$p->setStub('<?php include "phar://" . __FILE__ . "/index.php"; __HALT_COMPILER();');
PHP;
[$rc, $out] = zq_spawn(array_merge(zq_php(false), ['-d', 'phar.readonly=0', '-r', $make, $d]));
if ($rc !== 0) echo "making the phars failed: $out\n";
$files = [];
foreach (['plain', 'gz', 'bz2', 'tar', 'zip', 'big'] as $k) {
    if ($f = glob("$d/app-$k.phar*")) $files[$k] = $f[0];
}
$php = fn(array $args, bool $module) => zq_spawn(array_merge(zq_php($module), ['-d', 'memory_limit=16M'], $args));
foreach ($files as $k => $f) {
    ob_start();
    include $f;
    $included = ob_get_clean();
    [$rc_with, $with] = $php([$f], true);
    [$rc_without, $without] = $php([$f], false);
    $with = trim($with);
    $without = trim($without);
    $via = $k === 'big' ? '-' : file_get_contents("phar://$f/lib.php");
    printf("%-5s main: %s (exit %d, %s without the module) | include: %s | phar:// read: %s\n", $k, $with, $rc_with,
           $with === $without && $rc_with === $rc_without ? 'same' : "differs: $rc_without $without", $included, $via);
}

// An encrypted file inside a phar still decrypts.
file_put_contents("$d/src.php", '<?php echo "decrypted from the phar";');
zqvault_encrypt_file("$d/src.php", "$d/enc.php");
$p = new Phar("$d/holder.phar");
$p->addFile("$d/enc.php", 'enc.php');
unset($p);
echo "\n", zq_run("phar://$d/holder.phar/enc.php"), "\n";
?>
--EXPECTF--
plain main: index of plain; lib of plain (exit 0, same without the module) | include: index of plain; lib of plain | phar:// read: <?php echo 'lib of plain';
gz    main: index of gz; lib of gz (exit 0, same without the module) | include: index of gz; lib of gz | phar:// read: <?php echo 'lib of gz';
%r(bz2   main: index of bz2; lib of bz2 \(exit 0, same without the module\) \| include: index of bz2; lib of bz2 \| phar:\/\/ read: <\?php echo 'lib of bz2';\n)?%rtar   main: index of tar; lib of tar (exit 0, same without the module) | include: index of tar; lib of tar | phar:// read: <?php echo 'lib of tar';
zip   main: index of zip; lib of zip (exit 0, same without the module) | include: index of zip; lib of zip | phar:// read: <?php echo 'lib of zip';
big   main: index of big (exit 0, same without the module) | include: index of big | phar:// read: -

decrypted from the phar
