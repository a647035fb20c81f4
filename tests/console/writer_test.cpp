// The console writer and the UART transmitter against the recording double:
// the exact words stored, and the exact order of status reads and stores.
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "tests/support/hw_double.h"

namespace {

using hw_double::mmio_access;

constexpr std::uint32_t status_idle = 0x60; // the double's idle transmitter
constexpr std::uint32_t status_busy = 0x20; // holding register empty, transmitter not

mmio_access status_read(std::uint32_t value)
{
    return {false, uart::lsr, value};
}

mmio_access store(std::uint32_t word)
{
    return {true, uart::thr, word};
}

// On an idle transmitter every character costs one poll, the store, one poll.
std::vector<mmio_access> idle_pattern(const std::vector<std::uint32_t>& words)
{
    std::vector<mmio_access> log;
    for (std::uint32_t word : words) {
        log.push_back(status_read(status_idle));
        log.push_back(store(word));
        log.push_back(status_read(status_idle));
    }
    return log;
}

struct writer_case {
    const char* what;
    std::string_view buffer;
    std::int32_t length;
    std::uint32_t context;
    std::vector<std::uint32_t> words; // stored to the holding register, in order
};

const writer_case writer_cases[] = {
    {"single NUL is the end-of-message call", {"\0", 1}, 1, 0, {}},
    {"NUL first in a longer call is sent", {"\0x", 2}, 2, 0, {0x00, 0x78}},
    {"NUL last in a longer call is sent", {"x\0", 2}, 2, 0, {0x78, 0x00}},
    {"length 0", "abc", 0, 0, {}},
    {"length -1", "abc", -1, 0, {}},
    {"most negative length", "abc", INT32_MIN, 0, {}},
    {"line feed alone", "\n", 1, 0, {0x0A, 0x0D}},
    {"two line feeds", "\n\n", 2, 0, {0x0A, 0x0D, 0x0A, 0x0D}},
    {"CR LF in the text", "a\r\nb", 4, 0, {0x61, 0x0D, 0x0A, 0x0D, 0x62}},
    {"high byte is sign-extended, no CR", "\x8A", 1, 0, {0xFFFFFF8A}},
    {"0x7F has clear upper bits", "\x7F", 1, 0, {0x0000007F}},
    {"only the first length bytes", "abc\n", 2, 0, {0x61, 0x62}},
    {"context is ignored", "a\n", 2, 0xFFFFFFFF, {0x61, 0x0A, 0x0D}},
};

TEST(ConsoleWriter, StoresExactlyTheGivenBytesWithCarriageReturns)
{
    for (const writer_case& c : writer_cases) {
        SCOPED_TRACE(c.what);
        hw_double::reset();
        console_write(c.context, c.buffer.data(), c.length);
        EXPECT_EQ(hw_double::thr_words(), c.words);
        // Nothing sent must also mean no register touched at all.
        EXPECT_EQ(hw_double::accesses(), idle_pattern(c.words));
    }
}

struct transmitter_case {
    unsigned busy_reads;
    std::vector<mmio_access> log;
};

// Two characters: the second store waits for the first to have gone out.
const transmitter_case transmitter_cases[] = {
    {0,
     {status_read(status_idle), store(0x41), status_read(status_idle), status_read(status_idle),
      store(0x42), status_read(status_idle)}},
    {2,
     {status_read(status_idle), store(0x41), status_read(status_busy), status_read(status_busy),
      status_read(status_idle), status_read(status_idle), store(0x42), status_read(status_busy),
      status_read(status_busy), status_read(status_idle)}},
};

TEST(UartTransmitter, PollsUntilEmptyBeforeAndAfterEachStore)
{
    for (const transmitter_case& c : transmitter_cases) {
        SCOPED_TRACE(testing::Message() << "busy reads " << c.busy_reads);
        hw_double::reset();
        hw_double::set_busy_reads(c.busy_reads);
        uart_putc('A');
        uart_putc('B');
        EXPECT_EQ(hw_double::accesses(), c.log);
    }
}

} // namespace
