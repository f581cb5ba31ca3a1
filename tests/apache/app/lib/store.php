<?php
// Each engine thread's own archive. A mount stays on its thread from one
// request to the next, so only the first request a thread serves sets one
// up: it claims a slot number (mkdir is atomic across all processes and
// threads of the server), copies the template archive for it and mounts the
// copy, which records its own slot. Every later request on that thread finds
// the mount in place.
declare(strict_types=1);

function zq_config(): array
{
    // Outside the document root, found through include_path: data paths and
    // the archive password.
    return require 'zqload_config.php';
}

function zq_slot_path(array $cfg, int $slot): string
{
    return sprintf('%s/t%03d.zqa', $cfg['threads'], $slot);
}

function zq_own_slot(array $cfg): int
{
    if (is_file('zqarc://meta/slot')) {
        return (int) zqarc_get('meta/slot');
    }
    $slot = 0;
    while (!@mkdir($cfg['slots'] . '/' . $slot)) {
        if (++$slot >= 1000) {
            throw new RuntimeException('no free slot');
        }
    }
    $path = zq_slot_path($cfg, $slot);
    if (!copy($cfg['template'], $path) || !zqarc_mount($path, $cfg['password'])
        || !zqarc_put('meta/slot', (string) $slot)) {
        throw new RuntimeException("cannot set up slot $slot");
    }
    return $slot;
}

// Reads an integer entry of the mounted archive, adds one and stores it.
function zq_increment(string $name, string $extra = ''): int
{
    $old = is_file("zqarc://$name") ? zqarc_get($name) : '0';
    $next = (int) strtok($old, "\n") + 1;
    if (!zqarc_put($name, $next . "\n" . $extra)) {
        throw new RuntimeException("cannot write $name");
    }
    return $next;
}
