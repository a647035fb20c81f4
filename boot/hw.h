// The thin hardware edge: the only routines that touch device registers, the
// caches or the processor's control flow in ways C++ cannot express.
//
// The image gets the MIPS versions (inline here, the rest in boot/cache.S);
// host builds link a test double of exactly these functions instead.
#pragma once

#include <cstdint>

#include "boot/layout.h"

#if defined(__mips__)

// One 32-bit access through the uncached segment, never merged or reordered.
inline std::uint32_t mmio_read32(std::uint32_t address)
{
    return *reinterpret_cast<volatile std::uint32_t*>(address);
}

inline void mmio_write32(std::uint32_t address, std::uint32_t value)
{
    *reinterpret_cast<volatile std::uint32_t*>(address) = value;
}

#else

std::uint32_t mmio_read32(std::uint32_t address);
void mmio_write32(std::uint32_t address, std::uint32_t value);

#endif

extern "C" {

// Writes back and invalidates the data cache, then invalidates the
// instruction cache, for every 32-byte line holding a byte of [start, end).
void cache_flush_range(std::uint32_t start, std::uint32_t end);

// The stop after a fatal message: a branch to itself, forever.
[[noreturn]] void halt();

// Restores a0..a3 from args, puts sp back at stack_top - 16, and jumps to
// entry without link (after a sync and an instruction hazard barrier).
[[noreturn]] void kernel_enter(const boot_args* args, std::uint32_t entry);

} // extern "C"
