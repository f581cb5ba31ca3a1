--TEST--
require of a missing file ends with the engine's own fatal error, once
--EXTENSIONS--
zqvault
--FILE--
<?php
require '/nonexistent/zq-missing.php';
?>
--EXPECTF--
Warning: require(/nonexistent/zq-missing.php): Failed to open stream: No such file or directory in %s on line %d

Fatal error: Uncaught Error: Failed opening required '/nonexistent/zq-missing.php' (include_path='%s') in %s:%d
Stack trace:
#0 {main}
  thrown in %s on line %d
