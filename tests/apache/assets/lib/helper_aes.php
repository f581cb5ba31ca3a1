<?php
// Stored AES-encrypted in the archive (load.sh encrypts it before archiving).
function zq_helper_aes(int $n): string
{
    $words = array_map(fn (int $i): string => base_convert((string) ($n * 7919 + $i), 10, 36), range(1, 6));
    return 'helper_aes ' . $n . ': ' . implode(' ', $words);
}
