// A recording double of the hardware edge (boot/hw.h) for host tests: a
// modelled UART whose every register access is logged, a log of cache
// maintenance calls, and halt() / kernel_enter() that unwind to the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hw_double {

struct mmio_access {
    bool write;
    std::uint32_t address;
    std::uint32_t value; // the word written, or the word returned
    bool operator==(const mmio_access&) const = default;
};

// Thrown by halt(): the code under test stopped for good.
struct halted {};

// Thrown by kernel_enter(): the code under test jumped to the kernel.
struct entered_kernel {
    std::uint32_t a0, a1, a2, a3;
    std::uint32_t entry;
};

struct cache_flush {
    std::uint32_t start, end;
};

// Starts a test afresh: empty logs, an idle transmitter.
void reset();

// After each character stored, the line status register shows the
// transmitter busy for this many reads (0: idle again at once).
void set_busy_reads(unsigned reads);

const std::vector<mmio_access>& accesses();
const std::vector<cache_flush>& cache_flushes();

// The bytes stored to the transmit holding register (low 8 bits of each word).
std::string wire();

// The words stored to the transmit holding register, whole.
std::vector<std::uint32_t> thr_words();

// Number of halt() calls so far.
unsigned halts();

} // namespace hw_double
