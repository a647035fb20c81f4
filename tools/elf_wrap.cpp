// Writes the ELF wrapping of a raw image: ELF header, the one program header,
// zeros up to the image, the image, zeros up to a multiple of 4, the symbol
// table, the two string tables, two zero bytes, the section header table.
#include "tools/elf_wrap.h"

#include <algorithm>
#include <cstddef>
#include <elf.h>
#include <stdexcept>
#include <string_view>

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
    f[EI_MAG0] = ELFMAG0;
    f[EI_MAG1] = ELFMAG1;
    f[EI_MAG2] = ELFMAG2;
    f[EI_MAG3] = ELFMAG3;
    f[EI_CLASS] = ELFCLASS32;
    f[EI_DATA] = ELFDATA2LSB;
    f[EI_VERSION] = EV_CURRENT;
    // OS ABI, ABI version and the padding stay zero: System V, no flags.
    put16(f, offsetof(Elf32_Ehdr, e_type), ET_EXEC);
    put16(f, offsetof(Elf32_Ehdr, e_machine), EM_MIPS);
    put32(f, offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
    put32(f, offsetof(Elf32_Ehdr, e_entry), layout::load_address);
    put32(f, offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Ehdr));
    put32(f, offsetof(Elf32_Ehdr, e_shoff), at.headers);
    // No architecture flags: the boot monitor needs none.
    put32(f, offsetof(Elf32_Ehdr, e_flags), 0);
    put16(f, offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr));
    put16(f, offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
    put16(f, offsetof(Elf32_Ehdr, e_phnum), 1);
    put16(f, offsetof(Elf32_Ehdr, e_shentsize), sizeof(Elf32_Shdr));
    put16(f, offsetof(Elf32_Ehdr, e_shnum), section_count);
    put16(f, offsetof(Elf32_Ehdr, e_shstrndx), index_shstrtab);
}

void put_program_header(std::span<std::uint8_t> f, std::uint32_t image_size)
{
    auto ph = f.subspan(sizeof(Elf32_Ehdr), sizeof(Elf32_Phdr));
    put32(ph, offsetof(Elf32_Phdr, p_type), PT_LOAD);
    put32(ph, offsetof(Elf32_Phdr, p_offset), image_offset);
    put32(ph, offsetof(Elf32_Phdr, p_vaddr), layout::load_address);
    put32(ph, offsetof(Elf32_Phdr, p_paddr), layout::load_address);
    put32(ph, offsetof(Elf32_Phdr, p_filesz), image_size);
    // Memory size = file size: the boot monitor clears nothing past the
    // image; start-up zeroes its own globals.
    put32(ph, offsetof(Elf32_Phdr, p_memsz), image_size);
    put32(ph, offsetof(Elf32_Phdr, p_flags), PF_R | PF_X);
    put32(ph, offsetof(Elf32_Phdr, p_align), image_offset);
}

void put_symbol(std::span<std::uint8_t> table, std::uint32_t index, std::uint32_t name,
                std::uint32_t value, std::uint8_t info, std::uint16_t section)
{
    auto sym = table.subspan(index * sizeof(Elf32_Sym), sizeof(Elf32_Sym));
    put32(sym, offsetof(Elf32_Sym, st_name), name);
    put32(sym, offsetof(Elf32_Sym, st_value), value);
    // Size 0 and other (visibility) 0 are already there.
    sym[offsetof(Elf32_Sym, st_info)] = info;
    put16(sym, offsetof(Elf32_Sym, st_shndx), section);
}

void put_symbols(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t image_size)
{
    auto table = f.subspan(at.symtab, symtab_size);
    const std::uint32_t start = layout::load_address;
    const std::uint8_t global = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
    // Entry 0 is the null symbol, all zero.
    put_symbol(table, 1, 0, start, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), index_text);
    put_symbol(table, 2, sym_startup, start, global, index_text);
    put_symbol(table, 3, sym_size, image_size, global, SHN_ABS);
    put_symbol(table, 4, sym_start, start, global, index_text);
    put_symbol(table, 5, sym_end, start + image_size, global, index_text);
}

void put_section_header(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t index,
                        const Elf32_Shdr& s)
{
    auto sh = f.subspan(at.headers + index * sizeof(Elf32_Shdr), sizeof(Elf32_Shdr));
    put32(sh, offsetof(Elf32_Shdr, sh_name), s.sh_name);
    put32(sh, offsetof(Elf32_Shdr, sh_type), s.sh_type);
    put32(sh, offsetof(Elf32_Shdr, sh_flags), s.sh_flags);
    put32(sh, offsetof(Elf32_Shdr, sh_addr), s.sh_addr);
    put32(sh, offsetof(Elf32_Shdr, sh_offset), s.sh_offset);
    put32(sh, offsetof(Elf32_Shdr, sh_size), s.sh_size);
    put32(sh, offsetof(Elf32_Shdr, sh_link), s.sh_link);
    put32(sh, offsetof(Elf32_Shdr, sh_info), s.sh_info);
    put32(sh, offsetof(Elf32_Shdr, sh_addralign), s.sh_addralign);
    put32(sh, offsetof(Elf32_Shdr, sh_entsize), s.sh_entsize);
}

void put_section_headers(std::span<std::uint8_t> f, const file_layout& at, std::uint32_t image_size)
{
    // Header 0 is the null section, all zero.
    put_section_header(f, at, index_text,
                       {sec_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, layout::load_address,
                        image_offset, image_size, 0, 0, 1, 0});
    put_section_header(f, at, 2,
                       {sec_symtab, SHT_SYMTAB, 0, 0, at.symtab, symtab_size, index_strtab,
                        first_global_symbol, 4, sizeof(Elf32_Sym)});
    put_section_header(f, at, index_strtab,
                       {sec_strtab, SHT_STRTAB, 0, 0, at.strtab, strtab_size, 0, 0, 1, 0});
    put_section_header(f, at, index_shstrtab,
                       {sec_shstrtab, SHT_STRTAB, 0, 0, at.shstrtab, shstrtab_size, 0, 0, 1, 0});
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
