<?php
// The catalogue as a plain-text page.
declare(strict_types=1);

function zq_money(int $cents): string
{
    return number_format($cents / 100, 2, '.', ',');
}

function zq_render_catalog(Catalog $catalog): void
{
    $title = sprintf('Catalogue %d (%d items)', $catalog->seed(), count($catalog));
    $rule = str_repeat('=', strlen($title));
    echo <<<HEAD
    {$title}
    {$rule}

    HEAD;
    foreach ($catalog as $item) {
        printf("%4d  %-24s %10s  %s\n", $item->id, $item->name, zq_money($item->cents()), implode('/', $item->tags));
    }
    echo str_repeat('-', 60), "\n";
    printf("%-30s %10s\n", 'total', zq_money($catalog->total()));
    foreach ($catalog->tagCounts() as $tag => $count) {
        printf("%-30s %10d\n", "tag $tag", $count);
    }
}
