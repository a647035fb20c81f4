// Image layout: the addresses and sizes fixed when the image is built, and
// the eight global words that the linker script places above the image.
//
// The one home of these facts. The linker script (boot/loader.ld.S, run
// through the C preprocessor), the assembly, the image's C++, the host tools
// and the tests all include this file, so its first part is plain #defines,
// the one form that all of them read; C++ takes the same values as
// constexpr below. On the target every address name is a link-time symbol;
// host builds of the same sources get them from the test support code.
#pragma once

// Where the image runs after start-up has moved it.
#define LINK_ADDRESS 0x82000000
// Where the boot monitor places the image, as the ELF wrapping says.
#define LOAD_ADDRESS 0x80001000
// Where the kernel is unpacked and entered: over the image as it was loaded.
#define KERNEL_ADDRESS LOAD_ADDRESS

// The caches' line size, taken as fixed rather than read from the processor.
// The end of the stream is rounded up to it before the reserved gap.
#define CACHE_LINE 32
#define RESERVED_GAP 0x80000
#define STACK_SIZE 0x2000
// The stack pointer starts this far below stack_top; those bytes are never
// written by the loader.
#define STACK_TOP_RESERVE 16

// The global words: byte offsets from globals_start, in their fixed order.
#define GLOBAL_STREAM_REMAINING 0
#define GLOBAL_STREAM_CURSOR 4
#define GLOBAL_LZMA_DECODER_STATE 8 // lc, lp, pb, probs
#define GLOBAL_KERNEL_SIZE 24
#define GLOBAL_KERNEL_LOAD_ADDRESS 28
#define GLOBALS_SIZE 32

#if !defined(__ASSEMBLER__)

#include <cstdint>

namespace layout {

constexpr std::uint32_t link_address = LINK_ADDRESS;
constexpr std::uint32_t load_address = LOAD_ADDRESS;
constexpr std::uint32_t kernel_address = KERNEL_ADDRESS;
// The unpacked kernel must end at or below the running loader.
constexpr std::uint32_t max_kernel_size = link_address - kernel_address;

constexpr std::uint32_t cache_line = CACHE_LINE;
constexpr std::uint32_t reserved_gap = RESERVED_GAP;
constexpr std::uint32_t stack_size = STACK_SIZE;
constexpr std::uint32_t stack_top_reserve = STACK_TOP_RESERVE;

constexpr std::uint32_t at_stream_remaining = GLOBAL_STREAM_REMAINING;
constexpr std::uint32_t at_stream_cursor = GLOBAL_STREAM_CURSOR;
constexpr std::uint32_t at_lzma_decoder_state = GLOBAL_LZMA_DECODER_STATE;
constexpr std::uint32_t at_kernel_size = GLOBAL_KERNEL_SIZE;
constexpr std::uint32_t at_kernel_load_address = GLOBAL_KERNEL_LOAD_ADDRESS;
constexpr std::uint32_t globals_size = GLOBALS_SIZE;

static_assert(max_kernel_size == 0x1FFF000);
// Eight 32-bit words in this order, the decoder state taking four.
static_assert(at_stream_remaining == 0 && at_stream_cursor == at_stream_remaining + 4 &&
              at_lzma_decoder_state == at_stream_cursor + 4 &&
              at_kernel_size == at_lzma_decoder_state + 16 &&
              at_kernel_load_address == at_kernel_size + 4 &&
              globals_size == at_kernel_load_address + 4 && globals_size == 8 * 4);

} // namespace layout

// The four argument registers a0..a3 as the boot monitor set them.
struct boot_args {
    std::uint32_t a0, a1, a2, a3;
};
static_assert(sizeof(boot_args) == 16);

extern "C" {

// Link-time addresses of the compressed kernel stream.
extern const std::uint8_t payload_start[];
extern const std::uint8_t payload_end[];

// Link-time addresses of the regions above the image.
extern std::uint8_t image_end[];
extern std::uint8_t globals_start[];
extern std::uint8_t globals_end[];
extern std::uint8_t stack_top[];
extern std::uint32_t workspace_start[];

// Global words 6 and 7; words 0 to 5 belong to the stream decoder (lzma/lzma.h).
extern std::uint32_t kernel_size;
extern std::uint8_t* kernel_load_address;

} // extern "C"

// Every read-only string of the loader lives in the strings region of the
// image, 4-aligned and zero-padded; the linker script puts .kstr.first (the
// console's end-of-message byte, one zero word) before all the others.
#define LOADER_STRING [[gnu::section(".kstr"), gnu::aligned(4)]] constexpr char
#define LOADER_FIRST_STRING [[gnu::section(".kstr.first"), gnu::aligned(4)]] constexpr char

#endif // !__ASSEMBLER__
