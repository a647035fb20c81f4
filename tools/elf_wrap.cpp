// Writes the ELF wrapping of a raw image: ELF header, the one program header,
// zeros up to the image, the image, zeros up to a multiple of 4, the symbol
// table, the two string tables, two zero bytes, the section header table.
#include "tools/elf_wrap.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "tools/elf32.h"

namespace pack::elf_wrap {
namespace {

using namespace std::string_view_literals;

// The string tables, each a zero byte followed by zero-terminated names.
constexpr std::string_view strtab = "\0startup\0_binary_loader_bin_size\0"
                                    "_binary_loader_bin_start\0_binary_loader_bin_end\0"sv;
constexpr std::string_view shstrtab = "\0.symtab\0.strtab\0.shstrtab\0.text\0"sv;
static_assert(strtab.size() == strtab_size);
static_assert(shstrtab.size() == shstrtab_size);

// Offset of a name in a string table (the name must be there).
constexpr std::uint32_t name_at(std::string_view table, std::string_view name)
{
    const std::size_t at = table.find(name);
    return at == std::string_view::npos ? throw std::logic_error("missing name")
                                        : static_cast<std::uint32_t>(at);
}

// The "\0" before each name keeps a name from matching the tail of another
// (".strtab" inside ".shstrtab").
constexpr std::uint32_t name_of(std::string_view table, std::string_view zero_and_name)
{
    return name_at(table, zero_and_name) + 1;
}

constexpr std::uint32_t sym_startup = name_of(strtab, "\0startup\0"sv);
constexpr std::uint32_t sym_size = name_of(strtab, "\0_binary_loader_bin_size\0"sv);
constexpr std::uint32_t sym_start = name_of(strtab, "\0_binary_loader_bin_start\0"sv);
constexpr std::uint32_t sym_end = name_of(strtab, "\0_binary_loader_bin_end\0"sv);
constexpr std::uint32_t sec_symtab = name_of(shstrtab, "\0.symtab\0"sv);
constexpr std::uint32_t sec_strtab = name_of(shstrtab, "\0.strtab\0"sv);
constexpr std::uint32_t sec_shstrtab = name_of(shstrtab, "\0.shstrtab\0"sv);
constexpr std::uint32_t sec_text = name_of(shstrtab, "\0.text\0"sv);
static_assert(sec_symtab == 0x01 && sec_strtab == 0x09 && sec_shstrtab == 0x11 && sec_text == 0x1B);
static_assert(sym_startup == 0x01 && sym_size == 0x09 && sym_start == 0x21 && sym_end == 0x3A);

// Section indices in the header table.
constexpr std::uint16_t index_text = 1;
constexpr std::uint16_t index_strtab = 3;
constexpr std::uint16_t index_shstrtab = 4;
constexpr std::uint16_t section_count = 5;
// The symbol table's first global symbol: after the null and section symbols.
constexpr std::uint32_t first_global_symbol = 2;

void put_elf_header(std::span<std::uint8_t> f, const file_layout& at)
{
    f[0] = elf32::mag0;
    f[1] = 'E';
    f[2] = 'L';
    f[3] = 'F';
    f[elf32::ei_class] = elf32::class_32;
    f[elf32::ei_data] = elf32::data_lsb;
    f[elf32::ei_version] = elf32::ev_current;
    // OS ABI, ABI version and the padding stay zero: System V, no flags.
    put16(f, 16, elf32::et_exec);
    put16(f, 18, elf32::em_mips);
    put32(f, 20, elf32::ev_current);
    put32(f, 24, layout::load_address);
    put32(f, 28, elf32::ehdr_size);
    put32(f, 32, at.headers);
    put32(f, 36, 0); // no architecture flags: the boot monitor needs none
    put16(f, 40, elf32::ehdr_size);
    put16(f, 42, elf32::phdr_size);
    put16(f, 44, 1);
    put16(f, 46, elf32::shdr_size);
    put16(f, 48, section_count);
    put16(f, 50, index_shstrtab);
}

void put_program_header(std::span<std::uint8_t> f, std::uint32_t image_size)
{
    auto ph = f.subspan(elf32::ehdr_size, elf32::phdr_size);
    put32(ph, 0, elf32::pt_load);
    put32(ph, 4, image_offset);
    put32(ph, 8, layout::load_address);
    put32(ph, 12, layout::load_address);
    put32(ph, 16, image_size);
    // Memory size = file size: the boot monitor clears nothing past the
    // image; start-up zeroes its own globals.
    put32(ph, 20, image_size);
    put32(ph, 24, elf32::pf_r | elf32::pf_x);
    put32(ph, 28, image_offset);
}

void put_symbol(std::span<std::uint8_t> table, std::uint32_t index, std::uint32_t name,
                std::uint32_t value, std::uint8_t info, std::uint16_t section)
{
    auto sym = table.subspan(index * elf32::sym_size, elf32::sym_size);
    put32(sym, 0, name);
    put32(sym, 4, value);
    // Size 0 and other (visibility) 0 are already there.
    sym[12] = info;
    put16(sym, 14, section);
}

void put_symbols(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t image_size)
{
    auto table = f.subspan(at.symtab, symtab_size);
    const std::uint32_t start = layout::load_address;
    const std::uint8_t global = elf32::st_info(elf32::stb_global, elf32::stt_notype);
    // Entry 0 is the null symbol, all zero.
    put_symbol(table, 1, 0, start, elf32::st_info(elf32::stb_local, elf32::stt_section),
               index_text);
    put_symbol(table, 2, sym_startup, start, global, index_text);
    put_symbol(table, 3, sym_size, image_size, global, elf32::shn_abs);
    put_symbol(table, 4, sym_start, start, global, index_text);
    put_symbol(table, 5, sym_end, start + image_size, global, index_text);
}

struct section_header {
    std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

void put_section_header(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t index,
                        const section_header& s)
{
    auto sh = f.subspan(at.headers + index * elf32::shdr_size, elf32::shdr_size);
    const std::uint32_t fields[] = {s.name, s.type, s.flags, s.addr,      s.offset,
                                    s.size, s.link, s.info,  s.addralign, s.entsize};
    for (std::uint32_t i = 0; i < std::size(fields); ++i) {
        put32(sh, 4 * i, fields[i]);
    }
}

void put_section_headers(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t image_size)
{
    // Header 0 is the null section, all zero.
    put_section_header(f, at, index_text,
                       {sec_text, elf32::sht_progbits, elf32::shf_alloc | elf32::shf_execinstr,
                        layout::load_address, image_offset, image_size, 0, 0, 1, 0});
    put_section_header(f, at, 2,
                       {sec_symtab, elf32::sht_symtab, 0, 0, at.symtab, symtab_size, index_strtab,
                        first_global_symbol, 4, elf32::sym_size});
    put_section_header(f, at, index_strtab,
                       {sec_strtab, elf32::sht_strtab, 0, 0, at.strtab, strtab_size, 0, 0, 1, 0});
    put_section_header(
        f, at, index_shstrtab,
        {sec_shstrtab, elf32::sht_strtab, 0, 0, at.shstrtab, shstrtab_size, 0, 0, 1, 0});
}

void put_bytes(std::span<std::uint8_t> f, std::uint32_t at, std::span<const std::uint8_t> b)
{
    std::copy(b.begin(), b.end(), f.begin() + at);
}

void put_string_table(std::span<std::uint8_t> f, std::uint32_t at, std::string_view table)
{
    std::copy(table.begin(), table.end(), f.begin() + at);
}

} // namespace

file_layout layout_for(std::uint32_t image_size)
{
    file_layout at{};
    at.symtab = static_cast<std::uint32_t>(align_up(image_offset + std::uint64_t{image_size}, 4));
    at.strtab = at.symtab + symtab_size;
    at.shstrtab = at.strtab + strtab_size;
    // Two zero bytes put the section header table on a multiple of 4.
    at.headers = static_cast<std::uint32_t>(align_up(at.shstrtab + shstrtab_size, 4));
    at.file_size = at.headers + section_headers_size;
    return at;
}

bytes wrap(std::span<const std::uint8_t> image)
{
    if (image.empty() || image.size() > max_image_size) {
        throw std::invalid_argument("image size out of range");
    }
    const auto image_size = static_cast<std::uint32_t>(image.size());
    const file_layout at = layout_for(image_size);
    bytes file(at.file_size, 0);
    put_elf_header(file, at);
    put_program_header(file, image_size);
    put_bytes(file, image_offset, image);
    put_symbols(file, at, image_size);
    put_string_table(file, at.strtab, strtab);
    put_string_table(file, at.shstrtab, shstrtab);
    put_section_headers(file, at, image_size);
    return file;
}

} // namespace pack::elf_wrap
