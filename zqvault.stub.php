<?php

/** @generate-class-entries */

function zqvault_set_password(#[\SensitiveParameter] string $password): bool {}

function zqvault_encrypt_file(string $source, string $dest, #[\SensitiveParameter] ?string $password = null, bool $use_aes = false, bool $keep_header = false): bool {}

function zqvault_version(): string {}

function zqarc_mount(string $archive, #[\SensitiveParameter] string $password): bool {}

function zqarc_unmount(): bool {}

function zqarc_list(): array {}

function zqarc_get(string $vpath): string|false {}

function zqarc_put(string $vpath, string $data): bool {}

function zqarc_delete(string $vpath): bool {}

function zqarc_compact(): bool {}
