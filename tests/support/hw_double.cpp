// The recording hardware-edge double behind tests/support/hw_double.h.
#include "tests/support/hw_double.h"

#include <stdexcept>

#include "boot/hw.h"
#include "console/console.h"

namespace hw_double {
namespace {

// Replaces the hardware edge with functions that record what they are asked to do, so that code
// written for the board can run inside a test. Register accesses and cache flushes go into lists,
// while halt and kernel entry end the run by throwing. All of this state is shared by the whole
// program, so a test has to call reset() before it relies on the records.
std::vector<mmio_access> log;
std::vector<cache_flush> flushes;
unsigned busy_reads_after_store = 0;
unsigned busy_left = 0;
unsigned halt_count = 0;

} // namespace

// The busy setting is cleared as well, so set_busy_reads() has to come after this call.
void reset()
{
    log.clear();
    flushes.clear();
    busy_reads_after_store = 0;
    busy_left = 0;
    halt_count = 0;
}

void set_busy_reads(unsigned reads)
{
    busy_reads_after_store = reads;
}

const std::vector<mmio_access>& accesses()
{
    return log;
}
const std::vector<cache_flush>& cache_flushes()
{
    return flushes;
}

std::string wire()
{
    std::string s;
    for (const auto& a : log) {
        if (a.write && a.address == uart::thr) {
            // Only the low byte goes out: a stored 0x141 counts as 'A' here, while thr_words()
            // keeps the full word.
            s.push_back(static_cast<char>(a.value & 0xFF));
        }
    }
    return s;
}

std::vector<std::uint32_t> thr_words()
{
    std::vector<std::uint32_t> words;
    for (const auto& a : log) {
        if (a.write && a.address == uart::thr) {
            words.push_back(a.value);
        }
    }
    return words;
}

unsigned halts()
{
    return halt_count;
}

} // namespace hw_double

using namespace hw_double;

std::uint32_t mmio_read32(std::uint32_t address)
{
    if (address != uart::lsr) {
        throw std::logic_error("read of a register other than the line status register");
    }
    // Idle: holding register and transmitter empty (bits 5 and 6). Busy: the
    // holding register already empty but the character still shifting out,
    // so a writer that waits on bit 5 alone is caught.
    std::uint32_t value = 0x60;
    // With a setting of 2, the reads after a store give 0x20, 0x20 and then 0x60.
    if (busy_left > 0) {
        --busy_left;
        value = 0x20;
    }
    log.push_back({false, address, value});
    return value;
}

void mmio_write32(std::uint32_t address, std::uint32_t value)
{
    if (address != uart::thr) {
        throw std::logic_error("write to a register other than the transmit holding register");
    }
    log.push_back({true, address, value});
    // The count starts afresh with each store and does not add up.
    busy_left = busy_reads_after_store;
}

extern "C" void cache_flush_range(std::uint32_t start, std::uint32_t end)
{
    flushes.push_back({start, end});
}

extern "C" void halt()
{
    ++halt_count;
    // Callers do not expect halt() to return, so the exception takes control back to the test.
    throw halted{};
}

extern "C" void kernel_enter(const boot_args* args, std::uint32_t entry)
{
    // The arguments are read before the throw unwinds the caller's frames, where args may point.
    throw entered_kernel{args->a0, args->a1, args->a2, args->a3, entry};
}
