// The format engine's cases: a format, its argument words and the exact bytes
// that must reach the wire. Plain constant data with no library beyond the
// freestanding headers, so a board test image can run the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format_cases {

constexpr std::size_t max_arguments = 8;

// Bytes that may hold NUL, so they carry their own length.
struct byte_string {
    const char* bytes;
    std::uint32_t length;
};

template <std::size_t N> constexpr byte_string bytes_of(const char (&text)[N])
{
    return {text, N - 1};
}

// Text assembled at compile time, for the runs of hundreds of bytes that the
// limit cases need; always NUL-terminated.
template <std::size_t N> struct built_text {
    char bytes[N + 1] = {};
    std::uint32_t length = 0;

    constexpr built_text& append(const char* text)
    {
        while (*text != '\0') {
            bytes[length++] = *text++;
        }
        return *this;
    }
    constexpr built_text& repeat(char c, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            bytes[length++] = c;
        }
        return *this;
    }
};

template <std::size_t N> constexpr byte_string bytes_of(const built_text<N>& text)
{
    return {text.bytes, text.length};
}

// A string argument is an index into this table; the runner passes its address.
enum string_index : std::uint32_t {
    hello,
    two,
    ab,
    empty,
    with_line_feed,
    bytes_256,
    bytes_257,
};

inline constexpr auto text_256 = built_text<256>{}.repeat('s', 256);
inline constexpr auto text_257 = built_text<257>{}.repeat('s', 257);

inline constexpr const char* strings[] = {
    "hello", "two", "ab", "", "a\nb", text_256.bytes, text_257.bytes,
};

struct argument {
    bool is_string;
    std::uint32_t value; // the word itself, or a string_index
};

// Takes negative numbers too and keeps their 32-bit pattern.
constexpr argument word(std::int64_t value)
{
    return {false, static_cast<std::uint32_t>(value)};
}

constexpr argument string(string_index index)
{
    return {true, index};
}

struct format_case {
    const char* format;
    argument arguments[max_arguments];
    byte_string wire;
    bool halts;
};

inline constexpr char fatal[] = "fatal error in lp_Print!";

// Long formats and the bytes they put on the wire.
inline constexpr auto plain_256 = built_text<256>{}.repeat('x', 256);
inline constexpr auto plain_257 = built_text<257>{}.repeat('x', 257);
inline constexpr auto plain_255_lf = built_text<256>{}.repeat('x', 255).append("\n");
inline constexpr auto plain_255_lf_wire = built_text<257>{}.repeat('x', 255).append("\n\r");
inline constexpr auto plain_257_fatal = built_text<300>{}.append(fatal);
inline constexpr auto field_then_257 = built_text<300>{}.append("ab%d").repeat('x', 257);
inline constexpr auto field_then_257_wire = built_text<40>{}.append("ab5").append(fatal);
inline constexpr auto field_fatal_wire = built_text<40>{}.append("ab").append(fatal);
inline constexpr auto spaces_255_one = built_text<256>{}.repeat(' ', 255).append("1");
inline constexpr auto minus_one_254_spaces = built_text<256>{}.append("-1").repeat(' ', 254);
inline constexpr auto minus_254_zeros_one =
    built_text<256>{}.append("-").repeat('0', 254).append("1");
inline constexpr auto spaces_255_nul = [] {
    built_text<256> text{};
    text.repeat(' ', 255);
    text.bytes[text.length++] = '\0';
    return text;
}();
inline constexpr auto runs_around_field =
    built_text<410>{}.repeat('x', 200).append("%d").repeat('y', 200);
inline constexpr auto runs_around_field_wire =
    built_text<410>{}.repeat('x', 200).append("7").repeat('y', 200);
inline constexpr auto two_fields_wire =
    built_text<513>{}.append(text_256.bytes).append("|").append(text_256.bytes);
inline constexpr auto field_then_256 = built_text<260>{}.append("%d").repeat('x', 256);
inline constexpr auto field_then_256_wire = built_text<260>{}.append("9").repeat('x', 256);

inline constexpr format_case cases[] = {
    // Plain text and the carriage return after each line feed.
    {"", {}, bytes_of(""), false},
    {"abc\n", {}, bytes_of("abc\n\r"), false},
    {"a\r\nb", {}, bytes_of("a\r\n\rb"), false},

    // Numbers: sign, fill and side.
    {"%5d", {word(-42)}, bytes_of("  -42"), false},
    {"%-5d", {word(-42)}, bytes_of("-42  "), false},
    {"%05d", {word(-42)}, bytes_of("-0042"), false},
    {"%-05d", {word(42)}, bytes_of("42   "), false},
    {"%02d", {word(-42)}, bytes_of("-42"), false},
    {"%u", {word(-1)}, bytes_of("4294967295"), false},
    {"%U", {word(17)}, bytes_of("17"), false},
    {"%d", {word(-1)}, bytes_of("-1"), false},
    {"%D", {word(-5)}, bytes_of("-5"), false},
    {"%d", {word(-2147483648)}, bytes_of("-2147483648"), false},
    {"%d|%x", {word(0), word(0)}, bytes_of("0|0"), false},
    {"%08x", {word(26)}, bytes_of("0000001a"), false},
    {"%X", {word(3735928559)}, bytes_of("DEADBEEF"), false},
    {"%x", {word(3735928559)}, bytes_of("deadbeef"), false},
    {"%b", {word(5)}, bytes_of("101"), false},
    {"%05b", {word(2)}, bytes_of("00010"), false},
    {"%o|%O", {word(8), word(8)}, bytes_of("10|10"), false},
    {"Starting kernel at %08x...\n\n",
     {word(0x80001000)},
     bytes_of("Starting kernel at 80001000...\n\r\n\r"),
     false},

    // Strings: always space fill, never cut.
    {"%10s|", {string(hello)}, bytes_of("     hello|"), false},
    {"%-10s|", {string(hello)}, bytes_of("hello     |"), false},
    {"%2s|", {string(hello)}, bytes_of("hello|"), false},
    {"%05s|", {string(ab)}, bytes_of("   ab|"), false},
    {"%3s|", {string(empty)}, bytes_of("   |"), false},
    {"%s", {string(empty)}, bytes_of(""), false},
    {"%s", {string(with_line_feed)}, bytes_of("a\n\rb"), false},

    // Characters: the low byte, space fill, a lone NUL dropped by the writer.
    {"%5c|", {word(65)}, bytes_of("    A|"), false},
    {"%05c|", {word(65)}, bytes_of("    A|"), false},
    {"%-5c|", {word(65)}, bytes_of("A    |"), false},
    {"%c", {word(321)}, bytes_of("A"), false},
    {"%c|%c", {word(0), word(66)}, bytes_of("|B"), false},
    {"%1c", {word(0)}, bytes_of(""), false},
    {"%2c", {word(0)}, bytes_of(" \0"), false},
    {"%-2c", {word(0)}, bytes_of("\0 "), false},

    // Arguments taken in order, one word each.
    {"%d %s %c %x %d %d|",
     {word(1), string(two), word(51), word(79), word(-5), word(6)},
     bytes_of("1 two 3 4f -5 6|"),
     false},

    // The grammar never looks back: a late flag becomes the conversion byte.
    {"%0-5d|%d", {word(42)}, bytes_of("-5d|42"), false},
    {"%-5ld|%d", {word(42)}, bytes_of("ld|42"), false},
    {"%ld", {word(42)}, bytes_of("42"), false},
    {"%lld|%d", {word(42)}, bytes_of("ld|42"), false},
    {"%-l5d|%d", {word(42)}, bytes_of("l5d|42"), false},
    {"%l08x", {word(26)}, bytes_of("0000001a"), false},
    {"%08lx|%d", {word(42)}, bytes_of("lx|42"), false},
    {"%--5d|%d", {word(42)}, bytes_of("-5d|42"), false},
    {"%00005d", {word(42)}, bytes_of("00042"), false},
    {"%.3s", {string(hello)}, bytes_of("hello"), false},
    {"%5.3d", {word(42)}, bytes_of("   42"), false},
    {"%.d", {word(42)}, bytes_of("42"), false},
    {"%.5.3d|%d", {word(42)}, bytes_of(".3d|42"), false},
    {"%1:%1/|%d", {word(42)}, bytes_of(":/|42"), false},

    // Echoes: the byte itself, no argument, flags and width ignored.
    {"%%", {}, bytes_of("%"), false},
    {"%5%", {}, bytes_of("%"), false},
    {"%q", {}, bytes_of("q"), false},
    {"%5q|", {}, bytes_of("q|"), false},
    {"%q%d", {word(7)}, bytes_of("q7"), false},
    {"abc%5%d", {}, bytes_of("abc%d"), false},
    {"%i%B%C%S%p|%d", {word(7)}, bytes_of("iBCSp|7"), false},
    {"%-08\x80|%\xff|%d", {word(7)}, bytes_of("\x80|\xff|7"), false},
    {"%\n", {}, bytes_of("\n\r"), false},

    // A conversion cut short by the end of the format prints nothing.
    {"abc%", {}, bytes_of("abc"), false},
    {"abc%5", {}, bytes_of("abc"), false},
    {"abc%.", {}, bytes_of("abc"), false},
    {"abc%-", {}, bytes_of("abc"), false},
    {"abc%l", {}, bytes_of("abc"), false},
    {"abc%-05.3", {}, bytes_of("abc"), false},
    {"%", {}, bytes_of(""), false},

    // Widths wrap modulo 2^32; a negative one is no width.
    {"%4294967301d", {word(42)}, bytes_of("   42"), false},
    {"%-4294967301d|", {word(42)}, bytes_of("42   |"), false},
    {"%4294967296d", {word(42)}, bytes_of("42"), false},
    {"%4294967295d", {word(42)}, bytes_of("42"), false},
    {"%2147483648d", {word(42)}, bytes_of("42"), false},
    {"%4294967295s|", {string(ab)}, bytes_of("ab|"), false},
    {"%4294967295c%c|", {word(65), word(66)}, bytes_of("B|"), false},
    {"%4294967552d", {word(1)}, bytes_of(spaces_255_one), false},

    // The 256-byte limit per literal run and per field.
    {plain_256.bytes, {}, bytes_of(plain_256), false},
    {plain_257.bytes, {}, bytes_of(plain_257_fatal), true},
    {plain_255_lf.bytes, {}, bytes_of(plain_255_lf_wire), false},
    {field_then_256.bytes, {word(9)}, bytes_of(field_then_256_wire), false},
    {field_then_257.bytes, {word(5)}, bytes_of(field_then_257_wire), true},
    {"%256d", {word(1)}, bytes_of(spaces_255_one), false},
    {"%-256d", {word(-1)}, bytes_of(minus_one_254_spaces), false},
    {"%0256d", {word(-1)}, bytes_of(minus_254_zeros_one), false},
    {"%256c", {word(0)}, bytes_of(spaces_255_nul), false},
    {"%s", {string(bytes_256)}, bytes_of(text_256), false},
    {"%256s|%s", {string(bytes_256), string(bytes_256)}, bytes_of(two_fields_wire), false},
    {runs_around_field.bytes, {word(7)}, bytes_of(runs_around_field_wire), false},
    {"ab%257d", {word(1)}, bytes_of(field_fatal_wire), true},
    {"%257d", {word(1)}, bytes_of(fatal), true},
    {"%-257d", {word(1)}, bytes_of(fatal), true},
    {"%2147483647d", {word(1)}, bytes_of(fatal), true},
    {"%257b", {word(1)}, bytes_of(fatal), true},
    {"%257o", {word(1)}, bytes_of(fatal), true},
    {"%257u", {word(1)}, bytes_of(fatal), true},
    {"%257x", {word(1)}, bytes_of(fatal), true},
    {"%257X", {word(1)}, bytes_of(fatal), true},
    {"%257c", {word(65)}, bytes_of(fatal), true},
    {"%-257c", {word(65)}, bytes_of(fatal), true},
    {"%257s", {string(ab)}, bytes_of(fatal), true},
    {"ab%s", {string(bytes_257)}, bytes_of(field_fatal_wire), true},
};

} // namespace format_cases
