// The bottom of the console chain: uart_putc, the one routine that touches the
// UART, and console_write, which sends a buffer through it and follows every
// line feed with a carriage return.
#include "boot/hw.h"
#include "console/console.h"

namespace {

constexpr char line_feed = '\n';
constexpr char carriage_return = '\r';

// Transmitter empty means the holding register and the shift register are
// both idle, so a character stored now is the only one in the UART.
void wait_transmitter_empty()
{
    while ((mmio_read32(uart::lsr) & uart::lsr_temt) == 0) {
    }
}

} // namespace

void uart_putc(std::int32_t character)
{
    wait_transmitter_empty();
    // The whole sign-extended word goes out; the UART looks at bits 0..7 only.
    mmio_write32(uart::thr, static_cast<std::uint32_t>(character));
    // Waiting here as well means a message has left the wire when the caller
    // goes on, which matters before halt() and before the jump to the kernel.
    wait_transmitter_empty();
}

void console_write(std::uint32_t /* context */, const char* buffer, std::int32_t length)
{
    // The format engine ends every message with this shape of call.
    if (length == 1 && buffer[0] == '\0') {
        return;
    }
    for (std::int32_t i = 0; i < length; ++i) {
        const char byte = buffer[i];
        uart_putc(static_cast<signed char>(byte));
        if (byte == line_feed) {
            uart_putc(carriage_return);
        }
    }
}
