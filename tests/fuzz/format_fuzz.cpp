// Fuzz target: the format engine on arbitrary formats and argument words.
// The input holds a format (up to its first NUL), then up to 16 argument
// words, then the strings that "s" conversions take (NUL-separated, each
// bounded). console_printf runs over them against the recording UART double,
// whose halt() ends a fatal stop by throwing.
//
// A small model of the format rules, written from the rules alone, says which
// argument slots are strings, where to cut a format that wants more than 16
// arguments, and what must reach the wire: the engine's bytes must be exactly
// the model's, and it must halt exactly when the model says so.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/fuzz/fail.h"
#include "tests/support/hw_double.h"

namespace {

constexpr std::size_t max_format = 1024;
constexpr std::size_t max_arguments = 16;
// Long enough to pass the engine's 256-byte limit.
constexpr std::size_t max_string = 300;
constexpr std::uint32_t limit = 256;
const std::string fatal_message = "fatal error in lp_Print!";

struct argument {
    bool is_string = false;
    std::uint32_t word = 0;
    const char* string = nullptr;
};

// What the writer puts on the wire for one call: nothing for the lone NUL
// of the end of a message, else every byte, each line feed followed by a
// carriage return.
void send(std::string& wire, const std::string& call)
{
    if (call.size() == 1 && call[0] == '\0') {
        return;
    }
    for (char c : call) {
        wire += c;
        if (c == '\n') {
            wire += '\r';
        }
    }
}

std::string digits(std::uint32_t value, std::uint32_t base, bool upper)
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), set[value % base]);
        value /= base;
    } while (value != 0);
    return text;
}

struct field {
    bool left = false;
    char pad = ' ';
    std::int32_t width = 0;
    std::size_t conversion = 0; // position of the conversion byte
};

// The grammar after "%": "l", "-", "0", width digits, "." and digits, then the
// conversion byte, each tried once in that order.
field parse_field(const std::string& f, std::size_t at)
{
    field s;
    if (f[at] == 'l') {
        ++at;
    }
    if (f[at] == '-') {
        s.left = true;
        ++at;
    }
    if (f[at] == '0') {
        s.pad = '0';
        ++at;
    }
    std::uint32_t width = 0;
    while (f[at] >= '0' && f[at] <= '9') {
        width = width * 10 + static_cast<std::uint32_t>(f[at] - '0');
        ++at;
    }
    s.width = static_cast<std::int32_t>(width);
    if (f[at] == '.') {
        ++at;
        while (f[at] >= '0' && f[at] <= '9') {
            ++at;
        }
    }
    s.conversion = at;
    return s;
}

struct number_kind {
    std::uint32_t base;
    bool is_signed;
    bool upper;
};

bool number_kind_of(char c, number_kind& k)
{
    switch (c) {
    case 'd':
    case 'D':
        k = {10, true, false};
        return true;
    case 'u':
    case 'U':
        k = {10, false, false};
        return true;
    case 'o':
    case 'O':
        k = {8, false, false};
        return true;
    case 'x':
        k = {16, false, false};
        return true;
    case 'X':
        k = {16, false, true};
        return true;
    case 'b':
        k = {2, false, false};
        return true;
    default:
        return false;
    }
}

std::string number_field(const field& s, std::uint32_t word, const number_kind& k)
{
    const bool negative = k.is_signed && static_cast<std::int32_t>(word) < 0;
    const std::string text = digits(negative ? 0u - word : word, k.base, k.upper);
    const std::string sign = negative ? "-" : "";
    const std::int32_t own = static_cast<std::int32_t>(text.size() + sign.size());
    const std::size_t fill = s.width > own ? static_cast<std::size_t>(s.width - own) : 0;
    if (s.left) {
        return sign + text + std::string(fill, ' ');
    }
    if (s.pad == '0') {
        return sign + std::string(fill, '0') + text;
    }
    return std::string(fill, ' ') + sign + text;
}

struct expectation {
    std::string wire;
    bool halts = false;
    // Where the format is cut so that it takes at most max_arguments words.
    std::size_t cut = std::string::npos;
};

// Walks the format as the engine must. arguments[i] is the i-th argument;
// its is_string is set here, from the conversion that takes it.
expectation model(const std::string& f, std::vector<argument>& arguments,
                  const std::vector<std::string>& strings)
{
    expectation e;
    std::size_t at = 0;
    std::size_t taken = 0;
    const auto fatal = [&] {
        e.wire += fatal_message;
        e.halts = true;
        return e;
    };
    for (;;) {
        const std::size_t run_end = f.find('%', at);
        const std::size_t end = run_end == std::string::npos ? f.size() : run_end;
        if (end - at > limit) {
            return fatal();
        }
        send(e.wire, f.substr(at, end - at));
        if (end == f.size()) {
            return e;
        }
        const field s = parse_field(f, end + 1);
        const char c = f[s.conversion];
        at = s.conversion;
        if (c == '\0') {
            continue;
        }
        ++at;
        number_kind k;
        const bool number = number_kind_of(c, k);
        if (!number && c != 'c' && c != 's') {
            send(e.wire, std::string(1, c));
            continue;
        }
        if (taken == max_arguments) {
            e.cut = end;
            return e;
        }
        argument& a = arguments[taken++];
        if (number) {
            if (s.width > static_cast<std::int32_t>(limit)) {
                return fatal();
            }
            send(e.wire, number_field(s, a.word, k));
        } else if (c == 'c') {
            const std::int32_t length = s.width == 0 ? 1 : s.width;
            if (length > static_cast<std::int32_t>(limit)) {
                return fatal();
            }
            if (length > 0) {
                const std::string spaces(static_cast<std::size_t>(length - 1), ' ');
                const std::string byte(1, static_cast<char>(a.word));
                send(e.wire, s.left ? byte + spaces : spaces + byte);
            }
        } else {
            a.is_string = true;
            a.string = strings[(taken - 1) % strings.size()].c_str();
            const std::string text = a.string;
            const std::int32_t own = static_cast<std::int32_t>(text.size());
            const std::int32_t length = s.width > own ? s.width : own;
            if (length > static_cast<std::int32_t>(limit)) {
                return fatal();
            }
            const std::string spaces(static_cast<std::size_t>(length - own), ' ');
            send(e.wire, s.left ? text + spaces : spaces + text);
        }
    }
}

std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t* const end = data + size;
    const std::uint8_t* p = data;
    while (p != end && *p != 0 && p - data < static_cast<std::ptrdiff_t>(max_format)) {
        ++p;
    }
    std::string format(data, p);
    if (p != end) {
        ++p; // the format's NUL, or the byte at the bound
    }
    std::vector<argument> arguments(max_arguments);
    for (argument& a : arguments) {
        std::uint8_t word[4] = {};
        for (std::uint8_t& b : word) {
            b = p != end ? *p++ : 0;
        }
        a.word = le32(word);
    }
    std::vector<std::string> strings;
    while (p != end) {
        const std::uint8_t* q = p;
        while (q != end && *q != 0 && static_cast<std::size_t>(q - p) < max_string) {
            ++q;
        }
        strings.emplace_back(p, q);
        p = q != end ? q + 1 : q;
    }
    if (strings.empty()) {
        strings.emplace_back();
    }

    const expectation e = model(format, arguments, strings);
    if (e.cut != std::string::npos) {
        format.resize(e.cut);
    }

    // The format and every string in heap blocks of exactly their sizes, NUL
    // included: the engine must read neither past its format's NUL nor past
    // a string's.
    const std::unique_ptr<char[]> f(new char[format.size() + 1]);
    std::memcpy(f.get(), format.c_str(), format.size() + 1);
    std::vector<std::unique_ptr<char[]>> copies;
    // Every argument travels in one 8-byte slot of the x86-64 call; the
    // engine takes a number as the slot's low 32 bits.
    std::uintptr_t slot[max_arguments];
    for (std::size_t i = 0; i < max_arguments; ++i) {
        const argument& a = arguments[i];
        if (a.is_string) {
            const std::size_t n = std::strlen(a.string) + 1;
            copies.emplace_back(new char[n]);
            std::memcpy(copies.back().get(), a.string, n);
            slot[i] = reinterpret_cast<std::uintptr_t>(copies.back().get());
        } else {
            slot[i] = a.word;
        }
    }

    hw_double::reset();
    bool halted = false;
    std::int32_t result = -1;
    try {
        result = console_printf(f.get(), slot[0], slot[1], slot[2], slot[3], slot[4], slot[5],
                                slot[6], slot[7], slot[8], slot[9], slot[10], slot[11], slot[12],
                                slot[13], slot[14], slot[15]);
    } catch (const hw_double::halted&) {
        halted = true;
    }

    const std::string wire = hw_double::wire();
    if (halted != e.halts) {
        fuzz::fail(halted ? "the engine halted where the rules go on"
                          : "the engine went on where the rules halt");
    }
    if (!halted && result != 0) {
        fuzz::fail("console_printf returned other than 0");
    }
    if (wire != e.wire) {
        fuzz::fail("the bytes on the wire differ from the rules");
    }
    // uart_putc takes each byte sign-extended to a word and stores it whole.
    const std::vector<std::uint32_t> words = hw_double::thr_words();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto expected = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<signed char>(wire[i])));
        if (words[i] != expected) {
            fuzz::fail("a byte reached the transmitter other than sign-extended");
        }
    }
    return 0;
}
