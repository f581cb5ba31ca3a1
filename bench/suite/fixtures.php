<?php
// Generated inputs of the benchmark suite: PHP source trees shaped like an
// application's classes, data entries, and the archives that hold them.
// Everything is deterministic for a given seed, so that two runs measure the
// same bytes.
declare(strict_types=1);

const BENCH_WORDS = ['user', 'order', 'item', 'cart', 'price', 'stock', 'tax', 'invoice', 'payment',
    'customer', 'address', 'shipping', 'cache', 'config', 'event', 'listener', 'request', 'response',
    'route', 'session', 'token', 'logger', 'query', 'builder', 'mapper', 'entity', 'repository',
    'factory', 'handler', 'visitor', 'parser'];

function bench_word(): string { return BENCH_WORDS[mt_rand(0, count(BENCH_WORDS) - 1)]; }
function bench_ident(int $k = 2): string {
    $s = '';
    for ($i = 0; $i < $k; $i++) $s .= ucfirst(bench_word());
    return $s;
}

function bench_method(): string {
    $name = bench_word() . bench_ident(1);
    $args = [];
    for ($i = mt_rand(0, 3); $i > 0; $i--) $args[] = 'array|int|string|null $' . bench_word() . $i . ' = null';
    $body = ["        \$result = [];"];
    for ($i = mt_rand(2, 10); $i > 0; $i--) {
        $v = bench_word();
        switch (mt_rand(0, 5)) {
            case 0: $body[] = "        \${$v} = \$this->options['" . bench_ident() . "'] ?? null;"; break;
            case 1: $body[] = "        if ((\${$v} ?? null) === null) {\n            \$this->log[] = sprintf('%s missing in %s', '" .
                bench_ident() . "', __METHOD__);\n        }"; break;
            case 2: $body[] = "        foreach (\$this->items as \$key => \$value) {\n            \$result[\$key] = is_int(\$value) ? \$value * " .
                mt_rand(1, 99) . " : (string) \$value;\n        }"; break;
            case 3: $body[] = "        \$result = array_map(static fn (\$x) => is_array(\$x) ? count(\$x) : \$x, \$result);"; break;
            case 4: $body[] = "        \$result['" . bench_word() . "'] = match (count(\$result) % 3) {\n            0 => self::" .
                strtoupper(bench_word()) . "_DEFAULT ?? 'none',\n            1 => strtolower('" . bench_ident() .
                "'),\n            default => null,\n        };"; break;
            default: $body[] = "        try {\n            \$result[] = \$this->" . bench_word() . "Count++;\n        } catch (\\Throwable \$e) {\n            throw new \\RuntimeException('" .
                bench_ident(3) . "', 0, \$e);\n        }"; break;
        }
    }
    $body[] = "        return \$result;";
    return "    /**\n     * " . bench_ident(3) . " for the given " . bench_word() . ".\n     *\n     * @return array<string, mixed>\n     */\n" .
        "    public function $name(" . implode(', ', $args) . "): array\n    {\n" . implode("\n", $body) . "\n    }\n\n";
}

// One class per file, a constant per word it refers to, sizes spread
// log-normally around 3 KiB between 1 and 12 KiB. Returns [relative path,
// fully qualified class, checksum] per file.
function bench_make_tree(string $root, int $n, int $seed = 7): array {
    mt_srand($seed);
    $files = [];
    for ($i = 0; $i < $n; $i++) {
        $pkg = sprintf('Pkg%02d', $i % 23);
        $cls = bench_ident() . $i;
        $rel = "lib/$pkg/$cls.php";
        $sum = ($i * 7919 + 13) % 100003;
        // Box-Muller on the seeded generator: log-normal size.
        $u = max(mt_rand() / mt_getrandmax(), 1e-9);
        $z = sqrt(-2 * log($u)) * cos(2 * M_PI * (mt_rand() / mt_getrandmax()));
        $target = (int) min(12288, max(1024, exp(log(3000) + 0.6 * $z)));
        $head = "<?php\ndeclare(strict_types=1);\n\nnamespace Bench\\$pkg;\n\nuse Bench\\Common\\" . bench_ident() .
            ";\n\nfinal class $cls\n{\n";
        foreach (BENCH_WORDS as $w) $head .= "    public const " . strtoupper($w) . "_DEFAULT = '$w';\n";
        $head .= "\n    private array \$log = [];\n    private array \$items = [];\n    private array \$options = [];\n\n" .
            "    public function __construct(array \$options = [])\n    {\n        \$this->options = \$options;\n    }\n\n" .
            "    public static function checksum(): int\n    {\n        return $sum;\n    }\n\n";
        $src = $head;
        while (strlen($src) < $target) $src .= bench_method();
        $src .= "}\n\nfunction " . strtolower($cls) . "_helper(int \$x): int\n{\n    return \$x + $sum;\n}\n";
        @mkdir(dirname("$root/$rel"), 0777, true);
        file_put_contents("$root/$rel", $src);
        $files[] = [$rel, "\\Bench\\$pkg\\$cls", $sum];
    }
    return $files;
}

// The file a request runs: includes every file of one tree, then calls into
// each, and returns a digest that only the decrypted sources produce.
function bench_index(string $path, string $prefix, array $files): string {
    $s = "<?php\n\$sum = 0;\n";
    foreach ($files as [$rel]) $s .= "require '" . $prefix . $rel . "';\n";
    foreach ($files as [, $cls]) $s .= "\$sum += $cls::checksum();\n";
    $s .= "return count(get_declared_classes()) >= " . count($files) . " ? '" . count($files) . " files ' . \$sum : 'classes missing';\n";
    file_put_contents($path, $s);
    return bench_digest($files);
}

// What a request is expected to return.
function bench_digest(array $files): string {
    return count($files) . ' files ' . array_sum(array_column($files, 2));
}

// Data entries of about $size bytes: lines of a log or a template, which
// compress as such files do (about 2.5 times).
function bench_make_data(string $root, int $n, int $size, int $seed = 11): array {
    mt_srand($seed);
    $names = [];
    for ($i = 0; $i < $n; $i++) {
        $rel = sprintf('d%02d/e%05d.txt', $i % 50, $i);
        $s = '';
        while (strlen($s) < $size) {
            $s .= sprintf("%06d %s %s=%d %s/%s \"%s\"\n", mt_rand(0, 999999), bench_word(), bench_word(),
                mt_rand(0, 99999), bench_word(), bench_ident(), bench_ident(3));
        }
        @mkdir(dirname("$root/$rel"), 0777, true);
        file_put_contents("$root/$rel", substr($s, 0, $size));
        $names[] = $rel;
    }
    return $names;
}

// Many small entries, for lookups at scale: written straight to disk, one
// directory per thousand.
function bench_make_many(string $root, int $n): array {
    $names = [];
    for ($i = 0; $i < $n; $i++) {
        $dir = sprintf('%s/g%03d', $root, intdiv($i, 1000));
        if ($i % 1000 === 0) @mkdir($dir, 0777, true);
        $rel = sprintf('g%03d/n%06d.txt', intdiv($i, 1000), $i);
        file_put_contents("$root/$rel", "entry $i\n");
        $names[] = $rel;
    }
    return $names;
}

function bench_make_zip(string $zip, string $root, array $names): void {
    @unlink($zip);
    $z = new ZipArchive();
    if ($z->open($zip, ZipArchive::CREATE) !== true) throw new RuntimeException("cannot create $zip");
    foreach ($names as $rel) {
        $z->addFile("$root/$rel", $rel);
        $z->setCompressionName($rel, ZipArchive::CM_DEFLATE);
    }
    if (!$z->close()) throw new RuntimeException("cannot write $zip");
}

function bench_make_phar(string $phar, string $root): void {
    @unlink($phar);
    $p = new Phar($phar);
    $p->buildFromDirectory($root);
    $p->compressFiles(Phar::GZ);
    unset($p);
}
