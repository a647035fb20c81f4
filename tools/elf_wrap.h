// The ELF wrapping of the raw image: an ELF32 little-endian MIPS executable
// with one loadable segment that puts the image at the load address, one
// section over it, four global symbols and two string tables. The boot
// monitor reads nothing but this file, so its every byte is fixed here.
#pragma once

#include <cstdint>
#include <elf.h>
#include <span>

#include "boot/layout.h"
#include "tools/bytes.h"

namespace pack::elf_wrap {

// Where the image sits in the file: page-aligned, as the segment's alignment
// asks, so that a loader may map it.
constexpr std::uint32_t image_offset = 0x1000;
constexpr std::uint32_t symtab_size = 6 * sizeof(Elf32_Sym);
constexpr std::uint32_t strtab_size = 81;
constexpr std::uint32_t shstrtab_size = 33;
constexpr std::uint32_t section_headers_size = 5 * sizeof(Elf32_Shdr);

// The file offsets that follow from the image size S.
struct file_layout {
    std::uint32_t symtab;   // A: the first multiple of 4 at or above 0x1000 + S
    std::uint32_t strtab;   // A + 0x60
    std::uint32_t shstrtab; // A + 0xB1
    std::uint32_t headers;  // B: the section header table, A + 0xD4
    std::uint32_t file_size;
};

file_layout layout_for(std::uint32_t image_size);

// Largest image the wrapping takes: loaded at the load address, it must end
// at or below the link address, where the loader moves itself.
constexpr std::uint32_t max_image_size = layout::link_address - layout::load_address;

// The whole file for an image of 1 to max_image_size bytes.
bytes wrap(std::span<const std::uint8_t> image);

} // namespace pack::elf_wrap
