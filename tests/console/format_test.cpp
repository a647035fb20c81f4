// The format engine and console_printf, run over the shared case table: the
// exact bytes on the wire, the fatal stop, and the result of every message.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "console/console.h"
#include "tests/console/format_cases.h"
#include "tests/console/shown.h"
#include "tests/support/hw_double.h"

namespace {

using format_cases::format_case;

// The result is pointer-wide so that a string's host address passes uncut. A number is
// zero-extended from its 32-bit pattern, so word(-42) goes out as 0xFFFFFFD6.
std::uintptr_t word_for(const format_cases::argument& a)
{
    if (a.is_string) {
        return reinterpret_cast<std::uintptr_t>(format_cases::strings[a.value]);
    }
    return a.value;
}

std::int32_t print_case(const format_case& c)
{
    std::uintptr_t w[format_cases::max_arguments];
    // Arguments that a case leaves out are zero-initialised and pass as the number 0.
    for (std::size_t i = 0; i < format_cases::max_arguments; ++i) {
        w[i] = word_for(c.arguments[i]);
    }
    return console_printf(c.format, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

TEST(FormatEngine, PutsExactlyTheExpectedBytesOnTheWire)
{
    std::size_t index = 0;
    for (const format_case& c : format_cases::cases) {
        SCOPED_TRACE(testing::Message() << "case " << index++ << ": \"" << shown(c.format) << "\"");
        hw_double::reset();
        bool halted = false;
        // Stays -1 if the call halts, so a case that should return but stops also misses the
        // expected 0.
        std::int32_t result = -1;
        try {
            result = print_case(c);
        } catch (const hw_double::halted&) {
            halted = true;
        }
        // The length comes from the table because the bytes may hold NUL: "%2c" with 0 must give a
        // space and a NUL.
        EXPECT_EQ(hw_double::wire(), std::string(c.wire.bytes, c.wire.length));
        EXPECT_EQ(halted, c.halts);
        if (!c.halts) {
            EXPECT_EQ(result, 0);
        }
    }
}

} // namespace
