--TEST--
An AES file that keeps its header comment: header readers (WordPress's get_file_data(), file_get_contents() with a pattern) find the plain file's values in it, include runs only the plaintext, zqvault.require_encrypted accepts it, and a kept header changed by a byte is refused
--EXTENSIONS--
zqvault
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--FILE--
<?php
require __DIR__ . '/zq.inc';
$d = zq_tmpdir();
mkdir("$d/app");

// WordPress's get_file_data(), as wp-includes/functions.php has it.
function wp_file_data(string $file, array $names): array {
    $fp = fopen($file, 'r');
    $data = fread($fp, 8192);
    fclose($fp);
    $data = str_replace("\r", "\n", $data);
    $out = [];
    foreach ($names as $name) {
        $v = '';
        if (preg_match('/^(?:[ \t]*<\?php)?[ \t\/*#@]*' . preg_quote($name, '/') . ':(.*)$/mi', $data, $m) && $m[1])
            $v = trim(preg_replace('/\s*(?:\*\/|\?>).*/', '', $m[1]));
        $out[$name] = $v;
    }
    return $out;
}
// A classic theme's page templates (WP_Theme::get_post_templates()): the
// whole file, one pattern, and the same clean-up.
function template_name(string $file): ?string {
    if (!preg_match('|Template Name:(.*)$|mi', file_get_contents($file), $m)) return null;
    return trim(preg_replace('/\s*(?:\*\/|\?>).*/', '', $m[1]));
}

$sources = [
    // Two comments before the code, as WordPress's own hello.php has them.
    'plugin.php' => "<?php\n/**\n * @package Demo\n * @version 1.0\n */\n/*\nPlugin Name: Demo Plugin\nDescription: Shows a line.\nVersion: 1.0.2\nRequires PHP: 7.4\n*/\n\nfunction demo_line() { return 'zq-plugin-code'; }\necho demo_line(), \"\\n\";\n",
    'crlf.php' => "<?php\r\n/*\r\n * Plugin Name: Windows Lines\r\n * Version: 2.1\r\n */\r\necho 'zq-crlf-code', \"\\n\";\r\n",
    'pattern.php' => "<?php\n/**\n * Title: Footer with links\n * Slug: demo/footer\n * Categories: footer\n */\n?>\n<footer>zq-pattern-markup</footer>\n",
    // Code after the comment on its line is never kept.
    'template.php' => "<?php /* Template Name: Wide Page */ echo 'zq-template-code', \"\\n\";\n",
    'lines.php' => "<?php\n// Template Name: Line Comments\n# Version: 3\necho 'zq-lines-code', \"\\n\";\n",
    'none.php' => "<?php\necho 'zq-none-code', \"\\n\";\n",
];
$names = ['Plugin Name', 'Version', 'Requires PHP', 'Title', 'Slug', 'Categories', 'Template Name'];
foreach ($sources as $name => $src) {
    file_put_contents("$d/$name", $src);
    var_dump(zqvault_encrypt_file("$d/$name", "$d/app/$name", 'site-pw', true, true));
}
zqvault_set_password('site-pw');
foreach ($sources as $name => $src) {
    $plain = "$d/$name";
    $enc = "$d/app/$name";
    $stored = file_get_contents($enc);
    $same = wp_file_data($plain, $names) === wp_file_data($enc, $names) && template_name($plain) === template_name($enc);
    $shown = array_filter(wp_file_data($enc, $names), 'strlen');
    printf("%-12s layout %d, headers %s: %s; template %s\n", $name, ord($stored[12]), $same ? 'as plain' : 'DIFFER',
           json_encode($shown), json_encode(template_name($enc)));
    // The code is in no byte of the stored file; include runs the plaintext.
    printf("%-12s code stored %s, include gives %s", '', str_contains($stored, 'zq-') ? 'PLAIN' : 'no',
           trim(zq_run($enc)) . "\n");
}

// A kept header changed by one byte (the "D" of "Demo Plugin"), and its
// length field, fail like a changed ciphertext byte.
$stored = file_get_contents("$d/app/plugin.php");
$at = strpos($stored, 'Demo Plugin');
file_put_contents("$d/app/edited.php", substr_replace($stored, 'X', $at, 1));
$len = unpack('v', $stored, 13)[1];
file_put_contents("$d/app/longer.php", substr_replace($stored, pack('v', $len + 1), 13, 2));
foreach (['edited', 'longer'] as $f) printf("%-12s %s\n", "$f.php", zq_run("$d/app/$f.php"));

try {
    zqvault_encrypt_file("$d/plugin.php", "$d/scramble.php", null, false, true);
} catch (ValueError $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
var_dump(file_exists("$d/scramble.php"));

// Under zqvault.require_encrypted, with the server's password: the kept
// form passes the rule, the edited one is refused.
file_put_contents("$d/child.php", <<<'PHP'
<?php
foreach (['plugin', 'pattern', 'edited'] as $f) {
    ob_start();
    try { include "$argv[1]/app/$f.php"; $got = ob_get_clean(); }
    catch (Error $e) { ob_end_clean(); $got = str_replace($argv[1], 'D', $e->getMessage()); }
    echo "  $f: ", trim($got), "\n";
}
PHP);
echo "under the rule\n";
echo zq_spawn(array_merge(zq_php(), ['-d', 'zqvault.password=site-pw', '-d', "zqvault.require_encrypted=$d/app",
                                     "$d/child.php", $d]))[1];
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
plugin.php   layout 1, headers as plain: {"Plugin Name":"Demo Plugin","Version":"1.0.2","Requires PHP":"7.4"}; template null
             code stored no, include gives zq-plugin-code
crlf.php     layout 1, headers as plain: {"Plugin Name":"Windows Lines","Version":"2.1"}; template null
             code stored no, include gives zq-crlf-code
pattern.php  layout 1, headers as plain: {"Title":"Footer with links","Slug":"demo\/footer","Categories":"footer"}; template null
             code stored no, include gives <footer>zq-pattern-markup</footer>
template.php layout 1, headers as plain: {"Template Name":"Wide Page"}; template "Wide Page"
             code stored no, include gives zq-template-code
lines.php    layout 1, headers as plain: {"Version":"3","Template Name":"Line Comments"}; template "Line Comments"
             code stored no, include gives zq-lines-code
none.php     layout 0, headers as plain: []; template null
             code stored no, include gives zq-none-code
edited.php   error: zqvault: cannot decrypt "FILE": wrong password or damaged file
longer.php   error: zqvault: cannot decrypt "FILE": damaged file
ValueError: zqvault_encrypt_file(): Argument #5 ($keep_header) needs $use_aes and a password
bool(false)
under the rule
  plugin: zq-plugin-code
  pattern: <footer>zq-pattern-markup</footer>
  edited: zqvault: refused "D/app/edited.php": wrong password or damaged file
