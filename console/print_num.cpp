// The number formatter: one 32-bit magnitude as a field of digits in base 2
// to 16, with an optional minus sign and fill to a minimum width. The digits
// are produced backwards into the caller's buffer and put in order in place.
#include "console/console.h"

namespace {

constexpr std::uint32_t decimal_digit_values = 10;

char digit_character(std::uint32_t digit, std::int32_t upper)
{
    if (digit < decimal_digit_values) {
        return static_cast<char>('0' + digit);
    }
    const char first_letter = upper != 0 ? 'A' : 'a';
    return static_cast<char>(first_letter + (digit - decimal_digit_values));
}

void fill(char* buf, std::int32_t from, std::int32_t to, char c)
{
    for (std::int32_t i = from; i < to; ++i) {
        buf[i] = c;
    }
}

void reverse(char* buf, std::int32_t i, std::int32_t j)
{
    while (i < j) {
        const char c = buf[i];
        buf[i] = buf[j];
        buf[j] = c;
        ++i;
        --j;
    }
}

} // namespace

std::int32_t print_num(char* buf, std::uint32_t value, std::uint32_t base, std::int32_t negative,
                       std::int32_t width, std::int32_t left_adjust, char pad, std::int32_t upper)
{
    // Least significant digit first; storing before the test makes 0 one "0".
    std::int32_t natural = 0;
    do {
        const std::uint32_t digit = value % base;
        value /= base;
        buf[natural++] = digit_character(digit, upper);
    } while (value != 0);
    if (negative != 0) {
        buf[natural++] = '-';
    }

    const std::int32_t length = width > natural ? width : natural;
    if (left_adjust != 0) {
        // Only the sign and digits turn round; the spaces stay behind them.
        fill(buf, natural, length, ' ');
        reverse(buf, 0, natural - 1);
    } else if (negative != 0 && pad == '0') {
        // Zeros go between the sign and the digits: they take the sign's
        // place, and the sign moves to the far end before the reversal.
        fill(buf, natural - 1, length - 1, '0');
        buf[length - 1] = '-';
        reverse(buf, 0, length - 1);
    } else {
        fill(buf, natural, length, pad);
        reverse(buf, 0, length - 1);
    }
    return length;
}
