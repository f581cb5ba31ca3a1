<?php
// Shared by every page of the load-test app: the page number taken from the
// query and the last line of each page, which lets a client verify a body
// without knowing how it was made.
declare(strict_types=1);

function zq_page_number(): int
{
    $n = $_GET['n'] ?? '0';
    return is_string($n) && ctype_digit($n) && strlen($n) < 7 ? (int) $n : 0;
}

function zq_finish(string $body): void
{
    echo $body, 'checksum ', sha1($body), "\n";
}

// Lines a client cannot predict (they name this thread's slot and counters)
// start with "~ " and have a fixed width, so every response of one URL has
// the same length.
function zq_variable_line(string $format, int ...$values): string
{
    return '~ ' . vsprintf($format, $values) . "\n";
}
