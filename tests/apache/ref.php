<?php
// Runs one page of the app on the command-line engine, giving the body the
// server must send for it:  php ref.php PAGE N
$_GET = ['n' => $argv[2]];
chdir(dirname($argv[1]));
require $argv[1];
