<?php
// A small catalogue of made-up items, generated from a seed so that every
// page number gives its own output and the same output every time.
declare(strict_types=1);

interface Priced
{
    public function cents(): int;
}

final class Item implements Priced
{
    public function __construct(
        public readonly int $id,
        public readonly string $name,
        private readonly int $cents,
        public readonly array $tags,
    ) {
    }

    public function cents(): int
    {
        return $this->cents;
    }
}

final class Catalog implements IteratorAggregate, Countable
{
    private const WORDS = ['amber', 'basalt', 'cedar', 'delta', 'ember', 'fjord', 'granite', 'harbor',
        'indigo', 'juniper', 'kestrel', 'lagoon', 'meadow', 'nimbus', 'onyx', 'prairie'];

    /** @var list<Item> */
    private array $items = [];

    public function __construct(private readonly int $seed)
    {
        $state = ($seed * 2654435761 + 12345) & 0x7fffffff;
        for ($i = 0; $i < 40 + $seed % 7; $i++) {
            $state = ($state * 1103515245 + 12345) & 0x7fffffff;
            $name = ucfirst(self::WORDS[$state % 16]) . ' ' . self::WORDS[($state >> 8) % 16];
            $tags = array_values(array_unique([self::WORDS[($state >> 4) % 16], self::WORDS[($state >> 12) % 16]]));
            $this->items[] = new Item($i + 1, $name, 100 + $state % 99900, $tags);
        }
    }

    public function getIterator(): Generator
    {
        yield from $this->items;
    }

    public function count(): int
    {
        return count($this->items);
    }

    public function total(): int
    {
        return array_sum(array_map(static fn (Priced $p): int => $p->cents(), $this->items));
    }

    /** @return array<string, int> */
    public function tagCounts(): array
    {
        $counts = [];
        foreach ($this->items as $item) {
            foreach ($item->tags as $tag) {
                $counts[$tag] = ($counts[$tag] ?? 0) + 1;
            }
        }
        ksort($counts);
        return $counts;
    }

    public function seed(): int
    {
        return $this->seed;
    }
}
