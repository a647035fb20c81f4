// The main sequence: banner, stream set-up, decoding, cache maintenance over
// the kernel, and the jump into it with the boot monitor's a0..a3. Entered
// by startup once the image runs at its link address with a stack.
#include "boot/hw.h"
#include "boot/layout.h"
#include "console/console.h"
#include "lzma/lzma.h"

// The globals' C++ types fill exactly the words that the linker script gives
// them.
static_assert(sizeof stream_remaining == layout::at_stream_cursor - layout::at_stream_remaining);
static_assert(sizeof stream_cursor == layout::at_lzma_decoder_state - layout::at_stream_cursor);
static_assert(sizeof lzma_decoder_state == layout::at_kernel_size - layout::at_lzma_decoder_state);
static_assert(sizeof kernel_size == layout::at_kernel_load_address - layout::at_kernel_size);
static_assert(sizeof kernel_load_address == layout::globals_size - layout::at_kernel_load_address);

namespace {

LOADER_STRING banner[] = "\n\nKestrin kernel loader for MIPS based SoC\n";
LOADER_STRING notice[] = "Copyright (c) 2027 The Kestrin developers; MT7621 build\n";
LOADER_STRING msg_bad_properties[] = "Incorrect LZMA stream properties!\n";
LOADER_STRING msg_bad_size[] = "Incorrect kernel size in LZMA stream header!\n";
LOADER_STRING msg_halted[] = "\nSystem halted!\n";
LOADER_STRING msg_decompressing[] = "Decompressing kernel... ";
LOADER_STRING msg_failed[] = "failed, ";
LOADER_STRING msg_data_error[] = "data error!\n";
LOADER_STRING msg_done[] = "done!\n";
LOADER_STRING msg_starting[] = "Starting kernel at %08x...\n\n";

[[noreturn]] void stop(const char* reason)
{
    console_printf(reason);
    console_printf(msg_halted);
    halt();
}

std::uint32_t address_of(const void* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

extern "C" [[noreturn]] void loader_main(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                         std::uint32_t a3)
{
    // Saved in the frame before anything else: every call below uses a0..a3.
    // volatile holds the compiler to that: the four stores happen here,
    // before the first call, and the words stay in the frame until the jump
    // rather than in callee-saved registers. kernel_enter (assembly) is their
    // only reader, so casting the qualifier away for its pointer makes no
    // access in C++.
    volatile boot_args args = {a0, a1, a2, a3};

    console_printf(banner);
    console_printf(notice);

    kernel_load_address = reinterpret_cast<std::uint8_t*>(layout::kernel_address);
    stream_cursor = payload_start;
    stream_remaining = static_cast<std::uint32_t>(payload_end - payload_start);

    const std::uint32_t properties = lzma_read_header();
    if (lzma_decode_properties(properties) != lzma_ok) {
        stop(msg_bad_properties);
    }
    // A size outside the room below the running loader would make the
    // decoder overwrite the loader itself.
    if (kernel_size == 0 || kernel_size > layout::max_kernel_size) {
        stop(msg_bad_size);
    }

    console_printf(msg_decompressing);
    if (lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, kernel_load_address,
                    kernel_size) != lzma_ok) {
        console_printf(msg_failed);
        stop(msg_data_error);
    }
    console_printf(msg_done);

    // The kernel was written through the data cache; make all of it, as the
    // header sized it, visible to instruction fetch.
    const std::uint32_t entry = address_of(kernel_load_address);
    cache_flush_range(entry, entry + kernel_size);

    console_printf(msg_starting, entry);
    kernel_enter(const_cast<const boot_args*>(&args), entry);
}
