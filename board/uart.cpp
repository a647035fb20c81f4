// The MT7621 console UART: 32-bit stores to THR send a byte, 32-bit loads
// from LSR read the transmitter's status, and any other access stops the run.
#include <string>

#include "board/machine.h"

namespace board {
namespace {

// Answers the emulated processor's loads and stores in the device page, modelling just enough of
// the UART to collect console output. A store to THR adds a byte to the console and sets
// busy_left; loads from LSR count it down and report busy until it reaches zero. Any other offset
// or width goes to bad_uart, which records the access and stops the run.
const char* uart_register_name(std::uint32_t offset)
{
    switch (offset) {
    case 0x00:
        return "RBR/THR";
    case 0x04:
        return "IER";
    case 0x08:
        return "IIR/FCR";
    case 0x0C:
        return "LCR";
    case 0x10:
        return "MCR";
    case 0x14:
        return "LSR";
    case 0x18:
        return "MSR";
    case 0x1C:
        return "SCR";
    default:
        return nullptr;
    }
}

} // namespace

namespace hooks {

std::uint64_t on_device_read(uc_engine*, std::uint64_t offset, unsigned size, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    if (offset == uart_in_page + uart::lsr && size == 4) {
        ++m.res.uart.status_reads;
        std::uint32_t value = uart::lsr_idle;
        // With busy_reads at 2, the first two loads after a store return the configured busy
        // status and the third returns idle. Time plays no part, only the number of loads.
        if (m.busy_left > 0) {
            --m.busy_left;
            ++m.res.uart.busy_status_reads;
            value = m.cfg.busy_status;
        }
        m.log_uart(false, uart::lsr, 4, value);
        return value;
    }
    m.bad_uart(false, offset, size, 0);
    return 0;
}

void on_device_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                     void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto word = static_cast<std::uint32_t>(value);
    if (offset == uart_in_page + uart::thr && size == 4) {
        ++m.res.uart.stores;
        // Checked before the countdown is set again, or the store would count itself as busy. The
        // byte is still sent.
        if (m.busy_left > 0) {
            ++m.res.uart.stores_while_busy;
        }
        // Starts the countdown afresh rather than adding to what was left.
        m.busy_left = m.cfg.busy_reads;
        // Only the low byte is sent, so a sign-extended 0xFFFFFFE9 prints as 0xE9, while the log
        // keeps the full word.
        const char c = static_cast<char>(word & 0xFF);
        m.res.console.push_back(c);
        m.log_uart(true, uart::thr, 4, word);
        if (m.cfg.console_sink) {
            m.cfg.console_sink(c);
        }
        return;
    }
    m.bad_uart(true, offset, size, word);
}

} // namespace hooks

void board::machine::bad_uart(bool write, std::uint64_t offset, unsigned width, std::uint32_t value)
{
    const auto address = static_cast<std::uint32_t>(device_page + offset);
    std::string line = "bad UART access at pc " + hex(pc) + ": " + std::to_string(width * 8) +
                       "-bit " + (write ? "store of " + hex(value) + " to " : "load from ") +
                       hex(address);
    const std::uint32_t reg_offset = address - uart::base;
    // Below the base the subtraction above wraps to a huge offset, so the address is compared
    // first. Names match exact offsets: base + 0x14 is LSR, base + 0x15 has no name.
    const char* name = address >= uart::base ? uart_register_name(reg_offset) : nullptr;
    line += name != nullptr ? std::string(" (") + name + ")" : std::string(" (no UART register)");
    line += "; only 32-bit stores to THR and 32-bit loads from LSR are modelled";
    res.bad_uart = bad_access{write, address, width, value};
    stop(stop_kind::bad_uart_access, pc, line);
}

} // namespace board
