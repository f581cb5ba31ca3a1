--TEST--
Information table, and zqvault.password is system-only and never shown
--EXTENSIONS--
zqvault
--INI--
zqvault.password=s3cr3t-ini-value
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
$info = ob_get_clean();
preg_match('/^zqvault\n\n(.*?)\n\n/ms', $info, $m);
// The row tells which engine variant the module was built for.
echo str_replace('Thread safety => ' . (ZEND_THREAD_SAFE ? 'enabled (ZTS)' : 'disabled (NTS)'),
                 'Thread safety => <as built>', $m[1]), "\n";
var_dump(str_contains($info, 's3cr3t'));

var_dump(ini_set('zqvault.password', 'other'));
var_dump(ini_get('zqvault.password') === 's3cr3t-ini-value');
?>
--EXPECT--
zqvault => enabled
Version => 3.0.0
Author => The zqvault project <zqvault@example.org>
AES-256-GCM => enabled
V2 compatibility => enabled
zqarc:// wrapper => enabled
zqarc archive mounted => no
Thread safety => <as built>
zqvault.password => set (hidden)
zqvault.password_file => not set
zqvault.require_encrypted => not set
bool(false)
bool(false)
bool(true)
