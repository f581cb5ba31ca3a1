--TEST--
The ten script functions have their declared signatures; password parameters are sensitive
--EXTENSIONS--
zqvault
--FILE--
<?php
$fns = ['zqvault_set_password', 'zqvault_encrypt_file', 'zqvault_version', 'zqarc_mount',
        'zqarc_unmount', 'zqarc_list', 'zqarc_get', 'zqarc_put', 'zqarc_delete', 'zqarc_compact'];
var_dump(get_extension_funcs('zqvault') === $fns);
foreach ($fns as $f) {
    $r = new ReflectionFunction($f);
    $params = [];
    foreach ($r->getParameters() as $p) {
        $attrs = array_map(fn($a) => '#[' . $a->getName() . '] ', $p->getAttributes());
        $s = implode('', $attrs) . $p->getType() . ' $' . $p->getName();
        if ($p->isOptional()) $s .= ' = ' . var_export($p->getDefaultValue(), true);
        if ($p->isPassedByReference() || $p->isVariadic()) $s .= ' (!)';
        $params[] = $s;
    }
    printf("%s(%s): %s [%d required]%s\n", $f, implode(', ', $params), $r->getReturnType(),
           $r->getNumberOfRequiredParameters(), $r->isDeprecated() ? ' deprecated' : '');
}
--EXPECT--
bool(true)
zqvault_set_password(#[SensitiveParameter] string $password): bool [1 required]
zqvault_encrypt_file(string $source, string $dest, #[SensitiveParameter] ?string $password = NULL, bool $use_aes = false, bool $keep_header = false): bool [2 required]
zqvault_version(): string [0 required]
zqarc_mount(string $archive, #[SensitiveParameter] string $password): bool [2 required]
zqarc_unmount(): bool [0 required]
zqarc_list(): array [0 required]
zqarc_get(string $vpath): string|false [1 required]
zqarc_put(string $vpath, string $data): bool [2 required]
zqarc_delete(string $vpath): bool [1 required]
zqarc_compact(): bool [0 required]
