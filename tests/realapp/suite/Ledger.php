<?php
declare(strict_types=1);

namespace RealApp;

interface Clock
{
    public function today(): string;
}

final class Ledger
{
    /** @var array<string, list<int>> */
    private array $entries = [];

    public function __construct(private Clock $clock)
    {
    }

    public function book(string $account, int $cents): void
    {
        if ($cents === 0) {
            throw new \InvalidArgumentException("empty booking on $account");
        }
        $this->entries[$account][] = $cents;
    }

    public function balance(string $account): int
    {
        return array_sum($this->entries[$account] ?? []);
    }

    /** @return array<string, int|string> */
    public function statement(string $account): array
    {
        return ['account' => mb_strtoupper($account), 'date' => $this->clock->today(),
            'balance' => $this->balance($account), 'bookings' => count($this->entries[$account] ?? [])];
    }
}
