#!/usr/bin/env bash
# zqvault encrypt --keep-header[=GLOB]: AES files that keep their leading
# comment in plain text, for applications that read a PHP file's header.
. "$(dirname "$0")/lib.sh"

S=$T/site
mkdir -p "$S/wp-content/plugins/demo" "$S/wp-content/themes/t/patterns" "$S/lib"
printf '<?php\n/**\n * @package Demo\n */\n/*\nPlugin Name: Demo Plugin\nVersion: 1.2\n*/\necho "zq-code demo";\n' \
    > "$S/wp-content/plugins/demo/demo.php"
printf '<?php\n/**\n * Title: Footer\n * Slug: t/footer\n * Categories: footer\n */\n?>\n<p>zq-code pattern</p>\n' \
    > "$S/wp-content/themes/t/patterns/footer.php"
printf '<?php /* Template Name: Wide */ echo "zq-code wide";\n' > "$S/wp-content/themes/t/page-wide.php"
printf '<?php\n// Theme functions.\nfunction t_setup() { return "zq-code functions"; }\n' > "$S/wp-content/themes/t/functions.php"
printf '<?php\necho "zq-code lib";\n' > "$S/lib/code.php"
printf 'Plugin Name: not PHP\n' > "$S/readme.txt"
files="wp-content/plugins/demo/demo.php wp-content/themes/t/patterns/footer.php wp-content/themes/t/page-wide.php
wp-content/themes/t/functions.php lib/code.php"

layout() { od -An -tu1 -j12 -N1 "$1" | tr -d ' '; }
# The header values a line-based reader of the first 8 KiB finds (the
# pattern of WordPress's get_file_data(), its clean-up after "*/").
headers() {
    head -c 8192 "$1" | tr '\r' '\n' |
        grep -a -E '^([ \t]*<\?php)?[ \t/*#@]*(Plugin Name|Version|Title|Slug|Categories|Template Name):' |
        sed -E 's/^.*(Plugin Name|Version|Title|Slug|Categories|Template Name):[ \t]*/\1: /; s/[ \t]*(\*\/|\?>).*//'
}
# layouts OUT: the layout byte of each of $files, in order.
layouts() {
    local f s=""
    for f in $files; do s="$s$(layout "$1/$f")"; done
    echo "$s"
}

zq encrypt --keep-header "$S" -o "$T/scr"
expect 2 "--keep-header without --aes is a usage error"
check "the usage error names --aes" err_has "--aes"
check "nothing is written without --aes" test ! -e "$T/scr"

# A bare --keep-header before SRC does not take SRC for its GLOB.
zq encrypt --aes --keep-header "$S" -o "$T/all" --password-file "$T/pw"
expect 0 "encrypt --aes --keep-header"
check "the summary counts the files that kept a header" out_has "encrypted 5 files (4 with the header kept)"
check "every file with a leading comment keeps it; one without gets the ordinary form" \
    test "$(layouts "$T/all")" = 11110
for f in $files; do
    check "$f is AES" is_aes "$T/all/$f"
    check "$f: the header values of the plain file" test "$(headers "$T/all/$f")" = "$(headers "$S/$f")"
    check "$f: no code in the stored file" test "$(grep -a -c zq-code "$T/all/$f")" = 0
    zq decrypt "$T/all/$f" -o "$T/back" --password-file "$T/pw"
    check "$f decrypts to the source" cmp -s "$T/back" "$S/$f"
done
check "the headers are found at all" test "$(headers "$T/all/wp-content/themes/t/patterns/footer.php" | wc -l)" = 3
check "a file not selected is copied as it is" cmp -s "$T/all/readme.txt" "$S/readme.txt"

zq verify --require-aes "$T/all" --password-file "$T/pw"
expect 0 "verify --require-aes accepts the kept-header form"
zq inspect "$T/all/wp-content/plugins/demo/demo.php" "$T/all/lib/code.php"
expect 0 "inspect"
check "inspect names the kept header and its size" \
    out_has "demo.php: encrypted ZQ_ENC_V3 (generation 3), AES-256-GCM mode, header kept (75 bytes),"
check "inspect shows no kept header where there is none" test "$(grep -c 'header kept' "$OUT")" = 1

# A byte of the kept header changed: refused like a changed ciphertext byte.
cp -a "$T/all" "$T/edited"
sed -i 's/Demo Plugin/Demo Plugim/' "$T/edited/wp-content/plugins/demo/demo.php"
zq verify --require-aes "$T/edited" --password-file "$T/pw"
expect 1 "verify fails on a changed kept header"
check "and names the file and the reason" \
    err_has "demo/demo.php: FAILED: wrong password or damaged file"

# GLOBs as for --exclude: a name anywhere, or the whole relative path.
zq encrypt --aes --keep-header=patterns --keep-header='wp-content/plugins/*/demo.php' "$S" -o "$T/some" \
    --password-file "$T/pw"
expect 0 "encrypt --keep-header=GLOB twice"
check "only the files matching a GLOB keep their header" test "$(layouts "$T/some")" = 11000
check "the summary counts them" out_has "encrypted 5 files (2 with the header kept)"
zq encrypt -n --aes --keep-header=footer.php "$S" -o "$T/dry"
expect 0 "a dry run with --keep-header=GLOB"
check "the dry run shows what is kept" out_has "encrypt  wp-content/themes/t/patterns/footer.php (header kept, 71 bytes)"
check "and no header for the others" out_has "encrypt  wp-content/themes/t/page-wide.php"
check "the dry run writes nothing" test ! -e "$T/dry"

# One file, named: the GLOB is matched against its name.
zq encrypt --aes --keep-header='*.php' "$S/wp-content/themes/t/page-wide.php" -o "$T/wide.php" --password-file "$T/pw"
expect 0 "encrypt one file with --keep-header=GLOB"
check "the named file keeps its header" test "$(layout "$T/wide.php")" = 1
check "and the value a page-template reader finds" test "$(headers "$T/wide.php")" = "Template Name: Wide"
zq encrypt --aes --keep-header='*.inc' "$S/wp-content/themes/t/page-wide.php" -o "$T/wide2.php" --password-file "$T/pw"
check "a GLOB the name does not match keeps nothing" test "$(layout "$T/wide2.php")" = 0

finish
