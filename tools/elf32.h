// ELF32 constants and record sizes that the wrapper writes and the link
// reader reads: only the handful that a little-endian MIPS executable with
// sections, a symbol table and string tables needs.
#pragma once

#include <cstdint>

namespace pack::elf32 {

// Identification bytes.
constexpr std::uint8_t mag0 = 0x7F;
constexpr std::uint32_t ei_class = 4;
constexpr std::uint32_t ei_data = 5;
constexpr std::uint32_t ei_version = 6;
constexpr std::uint8_t class_32 = 1;
constexpr std::uint8_t data_lsb = 1;
constexpr std::uint8_t ev_current = 1;

constexpr std::uint16_t et_exec = 2;
constexpr std::uint16_t em_mips = 8;

// Record sizes.
constexpr std::uint32_t ehdr_size = 52;
constexpr std::uint32_t phdr_size = 32;
constexpr std::uint32_t shdr_size = 40;
constexpr std::uint32_t sym_size = 16;

// Program header.
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pf_x = 1;
constexpr std::uint32_t pf_r = 4;

// Section types and flags.
constexpr std::uint32_t sht_null = 0;
constexpr std::uint32_t sht_progbits = 1;
constexpr std::uint32_t sht_symtab = 2;
constexpr std::uint32_t sht_strtab = 3;
constexpr std::uint32_t sht_nobits = 8;
constexpr std::uint32_t shf_write = 0x1;
constexpr std::uint32_t shf_alloc = 0x2;
constexpr std::uint32_t shf_execinstr = 0x4;

// Symbols.
constexpr std::uint16_t shn_undef = 0;
constexpr std::uint16_t shn_abs = 0xFFF1;
constexpr std::uint8_t stb_local = 0;
constexpr std::uint8_t stb_global = 1;
constexpr std::uint8_t stt_notype = 0;
constexpr std::uint8_t stt_object = 1;
constexpr std::uint8_t stt_func = 2;
constexpr std::uint8_t stt_section = 3;

constexpr std::uint8_t st_info(std::uint8_t binding, std::uint8_t type)
{
    return static_cast<std::uint8_t>(binding << 4 | type);
}
constexpr std::uint8_t st_bind(std::uint8_t info)
{
    return info >> 4;
}
constexpr std::uint8_t st_type(std::uint8_t info)
{
    return info & 0xF;
}

} // namespace pack::elf32
