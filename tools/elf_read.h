// A small reader for ELF32 little-endian MIPS files: the section headers,
// each section's bytes and the symbol table. Enough to check a link of the
// loader and cut the image out of it; it trusts no offset or size in the
// file and refuses, naming the field, anything that does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bytes.h"

namespace pack::elf_read {

struct section {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    bytes data; // the file's bytes of the section; empty for NOBITS
};

struct symbol {
    std::string name;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t info = 0;
    std::uint16_t section = 0;
};

struct elf_file {
    std::vector<section> sections;
    std::vector<symbol> symbols;

    // The global symbol of that name, else the first local one.
    std::optional<symbol> find(std::string_view name) const;
};

// Throws refusal(file_name, ...) when the bytes are not a readable ELF32
// little-endian MIPS file with a symbol table.
elf_file parse(std::span<const std::uint8_t> file, const std::string& file_name);

// A name read from a file, as a message shows it: any bytes may stand in a
// damaged file's string table, so each one outside printable ASCII becomes
// \xNN (a message stays one line and sends no control codes to a terminal),
// and a long name is cut after 64 bytes.
std::string printable(std::string_view name);

} // namespace pack::elf_read
