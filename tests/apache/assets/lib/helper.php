<?php
// Included from the archive, as stored.
function zq_helper(int $n): string
{
    return sprintf('helper %d: %s', $n, strrev(str_pad(decbin($n * 37 + 5), 16, '0', STR_PAD_LEFT)));
}
