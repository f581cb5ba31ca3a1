<?php
// Starts the application (Debian's PHPUnit with its libraries) from one form
// of its tree: a directory (ZQ_APP_ROOT), plain or encrypted, or the whole
// tree in an archive (ZQ_APP_ARCHIVE), mounted with the password the loader
// uses too. The command line is PHPUnit's own.
$archive = (string) getenv('ZQ_APP_ARCHIVE');
if ($archive !== '') {
    if (!zqarc_mount($archive, (string) getenv('ZQVAULT_PASSWORD'))) {
        fwrite(STDERR, "launch: cannot mount $archive\n");
        exit(3);
    }
    $root = 'zqarc://';
} else {
    $root = rtrim((string) getenv('ZQ_APP_ROOT'), '/') . '/';
}
// Debian's libraries find each other through the include path.
set_include_path($root . 'usr/share/php');
require $root . 'usr/bin/phpunit';
