// ELF32 checks for the boot monitor: only what a board that loads one segment
// and jumps needs, each refusal a one-line reason.
#include "board/elf.h"

#include <algorithm>
#include <cstring>

namespace board::elf {
namespace {

constexpr std::size_t header_size = 52;
constexpr std::size_t phdr_size = 32;
constexpr std::uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t class_32 = 1;
constexpr std::uint8_t data_lsb = 1;
constexpr std::uint16_t type_exec = 2;
constexpr std::uint16_t machine_mips = 8;
constexpr std::uint32_t pt_load = 1;

// Header fields (offsets into the ELF header and a program header).
constexpr std::size_t ei_class = 4, ei_data = 5;
constexpr std::size_t e_type = 16, e_machine = 18, e_entry = 24, e_phoff = 28;
constexpr std::size_t e_phentsize = 42, e_phnum = 44;
constexpr std::size_t p_type = 0, p_offset = 4, p_vaddr = 8, p_filesz = 16, p_memsz = 20;

std::uint16_t le16(std::span<const std::uint8_t> f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> f, std::size_t at)
{
    return static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
           static_cast<std::uint32_t>(f[at + 2]) << 16 |
           static_cast<std::uint32_t>(f[at + 3]) << 24;
}

bool refuse(std::string& error, std::string_view name, const std::string& why)
{
    error = std::string(name) + ": " + why;
    return false;
}

} // namespace

bool parse(std::span<const std::uint8_t> f, std::string_view name, segment& out, std::string& error)
{
    if (f.empty()) {
        return refuse(error, name, "empty file");
    }
    // A file shorter than the magic but agreeing with it is a cut-off ELF file.
    if (std::memcmp(f.data(), magic, std::min(f.size(), sizeof magic)) != 0) {
        return refuse(error, name, "not an ELF file (no ELF magic)");
    }
    if (f.size() < header_size) {
        return refuse(error, name,
                      "truncated ELF header (" + std::to_string(f.size()) + " of 52 bytes)");
    }
    if (f[ei_class] != class_32) {
        return refuse(error, name,
                      "not a 32-bit ELF file (class " + std::to_string(f[ei_class]) + ")");
    }
    if (f[ei_data] != data_lsb) {
        return refuse(error, name,
                      "not a little-endian ELF file (data encoding " + std::to_string(f[ei_data]) +
                          ")");
    }
    if (le16(f, e_machine) != machine_mips) {
        return refuse(error, name,
                      "not a MIPS ELF file (machine " + std::to_string(le16(f, e_machine)) + ")");
    }
    if (le16(f, e_type) != type_exec) {
        return refuse(error, name,
                      "not an executable ELF file (type " + std::to_string(le16(f, e_type)) + ")");
    }
    const std::uint32_t phoff = le32(f, e_phoff);
    const std::uint16_t phnum = le16(f, e_phnum);
    if (phnum == 0) {
        return refuse(error, name, "no loadable segment (no program headers)");
    }
    if (le16(f, e_phentsize) != phdr_size) {
        return refuse(error, name,
                      "program header size " + std::to_string(le16(f, e_phentsize)) +
                          ", expected 32");
    }
    if (phoff > f.size() || (f.size() - phoff) / phdr_size < phnum) {
        return refuse(error, name, "truncated program header table");
    }

    unsigned loads = 0;
    for (std::size_t i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + i * phdr_size;
        if (le32(f, ph + p_type) != pt_load) {
            continue;
        }
        ++loads;
        out.offset = le32(f, ph + p_offset);
        out.vaddr = le32(f, ph + p_vaddr);
        out.filesz = le32(f, ph + p_filesz);
        out.memsz = le32(f, ph + p_memsz);
    }
    if (loads == 0) {
        return refuse(error, name, "no loadable segment");
    }
    if (loads > 1) {
        return refuse(error, name,
                      std::to_string(loads) + " loadable segments; the board loads exactly one");
    }
    if (out.filesz > out.memsz) {
        return refuse(error, name,
                      "segment file size " + std::to_string(out.filesz) +
                          " exceeds its memory size " + std::to_string(out.memsz));
    }
    if (out.offset > f.size() || f.size() - out.offset < out.filesz) {
        return refuse(error, name,
                      "truncated segment (file ends before its " + std::to_string(out.filesz) +
                          " bytes)");
    }
    out.entry = le32(f, e_entry);
    return true;
}

} // namespace board::elf
