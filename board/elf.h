// The boot monitor's view of an ELF file: the checks that decide whether the
// board can load it, and the one segment it loads. Internal to the board.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace board::elf {

struct segment {
    std::uint32_t vaddr = 0;
    std::uint32_t offset = 0; // in the file
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t entry = 0;
};

// Checks an ELF32 little-endian MIPS executable with exactly one loadable
// segment whose file bytes are present. On refusal returns false and sets
// error to one line naming the file. Placement in RAM is the board's check.
bool parse(std::span<const std::uint8_t> file, std::string_view name, segment& out,
           std::string& error);

} // namespace board::elf
