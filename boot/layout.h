// Image layout: the addresses fixed when the image is built, and the eight
// global words that the linker script places above the image.
//
// On the target every name here is a link-time symbol (boot/loader.ld); host
// builds of the same sources get them from the test support code instead.
#pragma once

#include <cstdint>

namespace layout {

// Where the image runs after start-up has moved it.
constexpr std::uint32_t link_address = 0x82000000;
// Where the boot monitor places the image, as the ELF wrapping says.
constexpr std::uint32_t load_address = 0x80001000;
// Where the kernel is unpacked and entered.
constexpr std::uint32_t kernel_address = 0x80001000;
// The unpacked kernel must end at or below the running loader.
constexpr std::uint32_t max_kernel_size = link_address - kernel_address;

constexpr std::uint32_t cache_line = 32;
constexpr std::uint32_t reserved_gap = 0x80000;
constexpr std::uint32_t globals_words = 8;
constexpr std::uint32_t stack_size = 0x2000;
// The stack pointer starts this far below stack_top; those bytes are never
// written by the loader.
constexpr std::uint32_t stack_top_reserve = 16;

static_assert(max_kernel_size == 0x1FFF000);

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
