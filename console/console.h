// Console output: the UART transmitter, the console writer, the number
// formatter, the format engine and the printf-style entry point.
//
// Every message goes console_printf -> lp_Print -> console_write -> uart_putc,
// synchronously; nothing is buffered beyond the one field in hand.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace uart {
// The MT7621 console UART, 16550 registers 4 bytes apart, seen through kseg1.
constexpr std::uint32_t base = 0xBE000C00;
constexpr std::uint32_t thr = base + 4 * 0; // transmit holding register
constexpr std::uint32_t lsr = base + 4 * 5; // line status register
constexpr std::uint32_t lsr_temt = 1u << 6; // transmitter empty
} // namespace uart

// Longest literal run or field that the format engine sends.
constexpr std::int32_t lp_print_limit = 256;

// Sends one character (sign-extended to a word) once the transmitter is idle,
// and returns once it has gone out.
void uart_putc(std::int32_t character);

// Sends length bytes of buffer, each line feed followed by a carriage return;
// a single NUL byte, or a length of 0 or less, sends nothing.
void console_write(std::uint32_t context, const char* buffer, std::int32_t length);

// Writes a number field into buf and returns its length.
std::int32_t print_num(char* buf, std::uint32_t value, std::uint32_t base, std::int32_t negative,
                       std::int32_t width, std::int32_t left_adjust, char pad, std::int32_t upper);

// The format engine. Returns 0, or ends in the fatal stop.
std::int32_t lp_Print(const char* format, std::va_list arguments);

std::int32_t console_printf(const char* format, ...);
