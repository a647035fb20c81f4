// The number formatter's fields: digits, sign, fill and side for each layout,
// the extreme values of each base, and that nothing past the field is written.
#include <climits>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "console/console.h"

namespace {

struct number_case {
    // A magnitude, with the sign carried apart in negative: 2147483648 with negative 1 gives
    // "-2147483648".
    std::uint32_t value;
    std::uint32_t base;
    std::int32_t negative;
    // A minimum that counts the sign. Zero or less adds no fill, and a longer number is not cut:
    // 42 in width 1 stays "42".
    std::int32_t width;
    std::int32_t left_adjust;
    // A '0' goes between sign and digits ("-0042"), the other fills before the sign ("***-42").
    // Left-adjusted fields get spaces on the right even when this is '0'.
    char pad;
    std::int32_t upper;
    std::string field;
};

const number_case number_cases[] = {
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {0, 16, 0, 5, 0, '0', 0, "00000"},
    {42, 10, 0, 1, 0, ' ', 0, "42"},
    {42, 10, 0, -1, 0, '0', 0, "42"},
    {42, 10, 0, INT32_MIN, 0, ' ', 0, "42"},
    {42, 10, 1, 5, 0, '0', 0, "-0042"},
    {42, 10, 1, 4, 0, '0', 0, "-042"},
    {42, 10, 1, 3, 0, '0', 0, "-42"},
    {42, 10, 1, 2, 0, '0', 0, "-42"},
    {42, 10, 1, 5, 0, ' ', 0, "  -42"},
    {42, 10, 1, 6, 0, '*', 0, "***-42"},
    {42, 10, 1, 5, 1, '0', 0, "-42  "},
    {42, 10, 0, 5, 1, '0', 0, "42   "},
    {42, 10, 1, 2, 1, ' ', 0, "-42"},
    {171, 16, 0, 0, 0, ' ', 1, "AB"},
    {171, 16, 0, 6, 0, '0', 0, "0000ab"},
    {171, 10, 0, 0, 0, ' ', 1, "171"},
    {26, 16, 0, 8, 0, '0', 0, "0000001a"},
    {4294967295, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {4294967295, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {4294967295, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {4294967295, 16, 0, 0, 0, ' ', 1, "FFFFFFFF"},
    {2147483648, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {7, 10, 0, 40, 0, ' ', 0, std::string(39, ' ') + "7"},
    {1, 10, 1, 256, 0, '0', 0, "-" + std::string(254, '0') + "1"},
};

// No expected field contains this character, so finding it after the call shows a byte left alone.
constexpr char untouched = '#';

TEST(NumberFormatter, WritesExactlyTheFieldAndReturnsItsLength)
{
    for (const number_case& c : number_cases) {
        SCOPED_TRACE(testing::Message()
                     << "value " << c.value << " base " << c.base << " negative " << c.negative
                     << " width " << c.width << " left " << c.left_adjust << " pad '" << c.pad
                     << "' upper " << c.upper);
        // The longest field is 256 bytes, which leaves room to look at the byte after it.
        char buf[300];
        std::memset(buf, untouched, sizeof buf);
        const std::int32_t length =
            print_num(buf, c.value, c.base, c.negative, c.width, c.left_adjust, c.pad, c.upper);
        // Fatal, since length indexes buf below and must be known to lie inside it.
        ASSERT_EQ(length, static_cast<std::int32_t>(c.field.size()));
        EXPECT_EQ(std::string(buf, c.field.size()), c.field);
        // A terminating NUL would fail here: the caller has only the returned length to find the
        // field's end.
        EXPECT_EQ(buf[length], untouched);
    }
}

} // namespace
