#!/usr/bin/env bash
# The point of the tool: an encrypted tree runs on the engine with the module
# and prints exactly what the plain tree prints.
#   ZQ_PHP     the PHP binary (ZTS engine)
#   ZQ_MODULE  the built zqvault.so
. "$(dirname "$0")/lib.sh"
if [ -z "${ZQ_PHP:-}" ] || [ -z "${ZQ_MODULE:-}" ] || [ ! -x "${ZQ_PHP:-}" ] || [ ! -f "${ZQ_MODULE:-}" ]; then
    echo "SKIP: set ZQ_PHP to the engine binary and ZQ_MODULE to zqvault.so to run the engine test"
    exit 77
fi
app() { # DIR [env...]: the sample app's output with the module loaded
    local dir=$1
    shift
    (cd "$dir" && env "$@" "$ZQ_PHP" -n -d extension="$ZQ_MODULE" index.php 2>&1 | tr -d '\000')
}

expected=$(app "$SAMPLE_APP")
check "the plain sample app runs" grep -q 'stock value' <<<"$expected"

zq encrypt "$SAMPLE_APP" -o "$T/scramble"
expect 0 "encrypt the sample app (scramble)"
check "scramble tree prints the plain output" test "$(app "$T/scramble")" = "$expected"
without=$(cd "$T/scramble" && "$ZQ_PHP" -n index.php 2>&1 | tr -d "\\000")
check "without the module the tree is unreadable" bash -c '[[ "$1" != "$2" && "$1" == *ZQ_ENC_V3* ]]' _ "$without" "$expected"

zq encrypt "$SAMPLE_APP" -o "$T/aes" --aes --password-file "$T/pw"
expect 0 "encrypt the sample app (AES)"
check "AES tree with the password from the environment" \
    test "$(app "$T/aes" ZQVAULT_PASSWORD='correct horse battery')" = "$expected"
check "AES tree with the password from the INI directive" \
    test "$(cd "$T/aes" && "$ZQ_PHP" -n -d extension="$ZQ_MODULE" -d zqvault.password='correct horse battery' index.php 2>&1)" = "$expected"
check "AES tree with a wrong password does not run" \
    test "$(app "$T/aes" ZQVAULT_PASSWORD=wrong)" != "$expected"

zq archive create "$T/assets.zqa" "$SAMPLE_APP/assets" --password-file "$T/pw"
expect 0 "archive the assets"
check "AES tree reading its assets through zqarc:// from the archive" \
    test "$(app "$T/aes" ZQVAULT_PASSWORD='correct horse battery' SAMPLE_ARCHIVE="$T/assets.zqa")" = "$expected"

finish
