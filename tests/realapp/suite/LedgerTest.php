<?php
declare(strict_types=1);

namespace RealApp\Tests;

use PHPUnit\Framework\TestCase;
use RealApp\Clock;
use RealApp\Ledger;

final class LedgerTest extends TestCase
{
    private function ledger(string $today = '2026-01-31'): Ledger
    {
        $clock = $this->createMock(Clock::class);
        $clock->method('today')->willReturn($today);
        return new Ledger($clock);
    }

    /** @return array<string, array{list<int>, int}> */
    public function bookings(): array
    {
        return ['none' => [[], 0], 'one' => [[250], 250], 'refund' => [[1000, -300, -700, 5], 5]];
    }

    /** @dataProvider bookings */
    public function testBalanceSumsTheBookings(array $cents, int $expected): void
    {
        $ledger = $this->ledger();
        foreach ($cents as $c) {
            $ledger->book('café', $c);
        }
        $this->assertSame($expected, $ledger->balance('café'));
    }

    public function testAnEmptyBookingIsRefused(): void
    {
        $this->expectException(\InvalidArgumentException::class);
        $this->expectExceptionMessage('empty booking on rent');
        $this->ledger()->book('rent', 0);
    }

    public function testStatementUsesTheClock(): void
    {
        $ledger = $this->ledger('2026-12-23');
        $ledger->book('café', 120);
        $this->assertEquals(['account' => 'CAFÉ', 'date' => '2026-12-23', 'balance' => 120, 'bookings' => 1],
            $ledger->statement('café'));
    }

    // Fails on purpose: the job's output must carry a failure with its diff.
    public function testStatementOfAnOtherDay(): void
    {
        $ledger = $this->ledger('2026-12-24');
        $ledger->book('café', 120);
        $this->assertEquals(['account' => 'CAFÉ', 'date' => '2026-12-23', 'balance' => 120, 'bookings' => 1],
            $ledger->statement('café'));
    }
}
