// The format engine lp_Print and the printf-style entry point console_printf.
// The format is walked once: literal runs go straight from the format to the
// writer, each conversion becomes one field in a buffer on the engine's stack.
#include "boot/hw.h"
#include "boot/layout.h"
#include "console/console.h"

namespace {

// One zero word at the very start of the strings; its zero byte is the
// one-byte end-of-message buffer, which the writer drops.
LOADER_FIRST_STRING end_of_message[4] = "";
LOADER_STRING fatal_message[] = "fatal error in lp_Print!";

constexpr std::int32_t end_of_message_length = 1;
constexpr std::int32_t echoed_byte_length = 1;
constexpr std::int32_t fatal_message_length = sizeof(fatal_message) - 1;
static_assert(fatal_message_length == 24);

// The writer's context word; nothing in this system uses it.
constexpr std::uint32_t no_context = 0;

constexpr std::uint32_t binary = 2;
constexpr std::uint32_t octal = 8;
constexpr std::uint32_t decimal = 10;
constexpr std::uint32_t hexadecimal = 16;

// What a "%" conversion leaves behind once it is parsed.
struct field {
    std::int32_t left_adjust;
    char pad;
    std::int32_t width;     // wraps modulo 2^32, read as signed
    const char* conversion; // the conversion byte, in the format
};

struct number_form {
    std::uint32_t base;
    bool is_signed;
    std::int32_t upper;
};

[[noreturn]] void fatal_stop()
{
    console_write(no_context, fatal_message, fatal_message_length);
    halt();
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::int32_t literal_run_length(const char* run)
{
    std::int32_t length = 0;
    while (run[length] != '%' && run[length] != '\0') {
        ++length;
    }
    return length;
}

// Each element is tried once, in its own place and never again: a byte that
// would have been an earlier element becomes the conversion byte instead.
field parse_field(const char* p)
{
    field f = {0, ' ', 0, nullptr};
    if (*p == 'l') { // every argument is one word, so "l" means nothing
        ++p;
    }
    if (*p == '-') {
        f.left_adjust = 1;
        ++p;
    }
    if (*p == '0') {
        f.pad = '0';
        ++p;
    }
    std::uint32_t width = 0;
    for (; is_digit(*p); ++p) {
        width = width * decimal + static_cast<std::uint32_t>(*p - '0');
    }
    f.width = static_cast<std::int32_t>(width);
    if (*p == '.') { // the precision is read over and has no effect
        for (++p; is_digit(*p); ++p) {
        }
    }
    f.conversion = p;
    return f;
}

bool number_form_of(char conversion, number_form& form)
{
    switch (conversion) {
    case 'd':
    case 'D':
        form = {decimal, true, 0};
        return true;
    case 'u':
    case 'U':
        form = {decimal, false, 0};
        return true;
    case 'o':
    case 'O':
        form = {octal, false, 0};
        return true;
    case 'x':
        form = {hexadecimal, false, 0};
        return true;
    case 'X':
        form = {hexadecimal, false, 1};
        return true;
    case 'b':
        form = {binary, false, 0};
        return true;
    default:
        return false;
    }
}

void send_number(char* buffer, const field& f, std::uint32_t word, const number_form& form)
{
    // A number's own text is at most 32 bytes, so only the width can be too long.
    if (f.width > lp_print_limit) {
        fatal_stop();
    }
    const bool negative = form.is_signed && static_cast<std::int32_t>(word) < 0;
    // Unsigned negation: the most negative word keeps its bit pattern.
    const std::uint32_t magnitude = negative ? 0u - word : word;
    const std::int32_t length = print_num(buffer, magnitude, form.base, negative ? 1 : 0, f.width,
                                          f.left_adjust, f.pad, form.upper);
    console_write(no_context, buffer, length);
}

void send_character(char* buffer, const field& f, std::uint32_t word)
{
    const std::int32_t length = f.width == 0 ? 1 : f.width;
    if (length > lp_print_limit) {
        fatal_stop();
    }
    // A wrapped, negative width leaves an empty field; its word is used up.
    if (length < 0) {
        return;
    }
    const std::int32_t byte_at = f.left_adjust != 0 ? 0 : length - 1;
    for (std::int32_t i = 0; i < length; ++i) {
        buffer[i] = ' ';
    }
    buffer[byte_at] = static_cast<char>(word);
    console_write(no_context, buffer, length);
}

// Counting stops past the limit: a longer string is refused whatever its
// true length, and a missing NUL is not chased through memory.
std::int32_t bounded_string_length(const char* string)
{
    std::int32_t length = 0;
    while (length <= lp_print_limit && string[length] != '\0') {
        ++length;
    }
    return length;
}

void send_string(char* buffer, const field& f, const char* string)
{
    const std::int32_t text = bounded_string_length(string);
    const std::int32_t length = f.width > text ? f.width : text;
    if (length > lp_print_limit) {
        fatal_stop();
    }
    const std::int32_t text_at = f.left_adjust != 0 ? 0 : length - text;
    for (std::int32_t i = 0; i < length; ++i) {
        buffer[i] = ' ';
    }
    for (std::int32_t i = 0; i < text; ++i) {
        buffer[text_at + i] = string[i];
    }
    console_write(no_context, buffer, length);
}

} // namespace

std::int32_t lp_Print(const char* format, std::va_list arguments)
{
    // The conversion buffer: one field at a time, never NUL-terminated.
    char buffer[lp_print_limit];
    const char* cursor = format;
    for (;;) {
        const std::int32_t run = literal_run_length(cursor);
        if (run > lp_print_limit) {
            fatal_stop();
        }
        // Sent before the conversion after it is parsed, so the text
        // is out even if that field ends in the fatal stop.
        console_write(no_context, cursor, run);
        cursor += run;
        if (*cursor == '\0') {
            break;
        }

        const field f = parse_field(cursor + 1);
        cursor = f.conversion;
        const char conversion = *cursor;
        number_form form;
        if (conversion == '\0') {
            // The format ended inside the conversion: nothing to print,
            // and the next run, empty, ends the message at this NUL.
            continue;
        }
        if (number_form_of(conversion, form)) {
            send_number(buffer, f, va_arg(arguments, std::uint32_t), form);
        } else if (conversion == 'c') {
            send_character(buffer, f, va_arg(arguments, std::uint32_t));
        } else if (conversion == 's') {
            send_string(buffer, f, va_arg(arguments, const char*));
        } else {
            // Not a conversion: the byte itself, straight from the format.
            console_write(no_context, cursor, echoed_byte_length);
        }
        ++cursor;
    }
    console_write(no_context, end_of_message, end_of_message_length);
    return 0;
}

std::int32_t console_printf(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    const std::int32_t result = lp_Print(format, arguments);
    va_end(arguments);
    return result;
}
