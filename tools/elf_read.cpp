// Reads the sections and the symbol table of an ELF32 little-endian MIPS
// file, with every offset and size checked against the file's length.
#include "tools/elf_read.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <elf.h>

#include "tools/errors.h"

namespace pack::elf_read {
namespace {

// Turns the bytes of an ELF file into owned lists of sections and symbols. The identification
// check has to come first, since later steps read header fields without testing the file's length
// again. The section headers are then decoded into raw records, which keep the file offset and
// link index that the public section type leaves out, and both the section pass and the symbol
// pass work from these. A range, name or section index that is followed and does not fit ends the
// parse with a refusal, so a caller gets a complete result or an exception.
struct raw_section {
    std::uint32_t name, type, flags, addr, offset, size, link;
};

class reader {
  public:
    reader(std::span<const std::uint8_t> file, const std::string& file_name)
        : file_(file), name_(file_name)
    {
    }

    [[noreturn]] void fail(const std::string& what) const { throw refusal(name_, what); }

    // The bytes [offset, offset + size), refused if they leave the file.
    std::span<const std::uint8_t> range(std::uint64_t offset, std::uint64_t size,
                                        const std::string& what) const
    {
        // Subtracting after the first test avoids a sum that could wrap. In a 100-byte file,
        // offset 90 with size 20 is refused because 20 > 10; offset 100 with size 0 passes as an
        // empty range.
        if (offset > file_.size() || size > file_.size() - offset) {
            fail(what + " lies outside the file (" + std::to_string(file_.size()) + " bytes)");
        }
        return file_.subspan(offset, size);
    }

    void check_identification() const
    {
        auto h = range(0, sizeof(Elf32_Ehdr), "the ELF header");
        if (h[EI_MAG0] != ELFMAG0 || h[EI_MAG1] != ELFMAG1 || h[EI_MAG2] != ELFMAG2 ||
            h[EI_MAG3] != ELFMAG3) {
            fail("not an ELF file (no ELF magic)");
        }
        // Must hold before any wider field is read: the Elf32 offsets and the little-endian
        // getters give wrong values for other classes and byte orders.
        if (h[EI_CLASS] != ELFCLASS32 || h[EI_DATA] != ELFDATA2LSB) {
            fail("not a 32-bit little-endian ELF file");
        }
        const std::uint16_t machine = get16(h, offsetof(Elf32_Ehdr, e_machine));
        if (machine != EM_MIPS) {
            fail("not a MIPS ELF file (machine " + std::to_string(machine) + ", MIPS is 8)");
        }
    }

    std::vector<raw_section> section_headers() const
    {
        auto h = file_.first(sizeof(Elf32_Ehdr));
        const std::uint32_t offset = get32(h, offsetof(Elf32_Ehdr, e_shoff));
        const std::uint16_t entry_size = get16(h, offsetof(Elf32_Ehdr, e_shentsize));
        const std::uint16_t count = get16(h, offsetof(Elf32_Ehdr, e_shnum));
        if (count == 0) {
            fail("has no section headers");
        }
        // The loop below steps by sizeof(Elf32_Shdr), so only this equality keeps its subspans
        // inside the table: 5 headers make 200 bytes, the last starting at 160.
        if (entry_size != sizeof(Elf32_Shdr)) {
            fail("section header size " + std::to_string(entry_size) + " (ELF32 uses 40)");
        }
        auto table = range(offset, std::uint64_t{count} * entry_size, "the section header table");
        std::vector<raw_section> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto s = table.subspan(i * sizeof(Elf32_Shdr), sizeof(Elf32_Shdr));
            out.push_back(
                {get32(s, offsetof(Elf32_Shdr, sh_name)), get32(s, offsetof(Elf32_Shdr, sh_type)),
                 get32(s, offsetof(Elf32_Shdr, sh_flags)), get32(s, offsetof(Elf32_Shdr, sh_addr)),
                 get32(s, offsetof(Elf32_Shdr, sh_offset)), get32(s, offsetof(Elf32_Shdr, sh_size)),
                 get32(s, offsetof(Elf32_Shdr, sh_link))});
        }
        return out;
    }

    std::span<const std::uint8_t> contents(const raw_section& s, const std::string& what) const
    {
        // A NOBITS section such as .bss has a size but no bytes in the file, so its offset and
        // size are not held against the file's length.
        if (s.type == SHT_NOBITS || s.type == SHT_NULL) {
            return {};
        }
        return range(s.offset, s.size, what);
    }

    // A zero-terminated name at offset in a string table.
    std::string name_in(std::span<const std::uint8_t> table, std::uint32_t offset) const
    {
        // Even an empty name needs its zero byte, so an offset equal to the table size is refused,
        // and an empty table refuses offset 0 too.
        if (offset >= table.size()) {
            fail("a name offset (" + std::to_string(offset) + ") lies outside its string table");
        }
        auto rest = table.subspan(offset);
        // An offset may point into the middle of a longer name: in "\0abc\0", offset 2 gives "bc".
        auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (end == rest.end()) {
            fail("a name runs past the end of its string table");
        }
        return std::string(rest.begin(), end);
    }

    const raw_section& at(const std::vector<raw_section>& all, std::uint32_t index,
                          const std::string& what) const
    {
        if (index >= all.size()) {
            fail(what + " names section " + std::to_string(index) + ", which does not exist");
        }
        return all[index];
    }

    std::vector<section> sections(const std::vector<raw_section>& raw) const
    {
        const std::uint16_t names_index = get16(file_, offsetof(Elf32_Ehdr, e_shstrndx));
        auto names = contents(at(raw, names_index, "the ELF header"), "the section name table");
        std::vector<section> out;
        // Every header is kept, the null section included, so a position in the result equals the
        // section index in the file.
        for (const raw_section& r : raw) {
            section s;
            s.name = name_in(names, r.name);
            s.type = r.type;
            s.flags = r.flags;
            s.addr = r.addr;
            // This is the header's size; for NOBITS it can be non-zero while data is empty.
            s.size = r.size;
            auto data = contents(r, "section " + printable(s.name));
            s.data.assign(data.begin(), data.end());
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<symbol> symbols(const std::vector<raw_section>& raw) const
    {
        // Takes the first table of this type. A dynamic symbol table has a type of its own and
        // does not count.
        auto table = std::find_if(raw.begin(), raw.end(),
                                  [](const raw_section& r) { return r.type == SHT_SYMTAB; });
        if (table == raw.end()) {
            fail("has no symbol table (was it stripped?)");
        }
        auto entries = contents(*table, "the symbol table");
        // The link field of a symbol table holds the section index of its string table.
        auto names = contents(at(raw, table->link, "the symbol table"), "the symbol names");
        std::vector<symbol> out;
        // Takes whole 16-byte entries only: 40 bytes give entries at 0 and 16, and the last 8
        // bytes are ignored. The null entry is kept, so positions match the file's symbol indices.
        for (std::size_t i = 0; i + sizeof(Elf32_Sym) <= entries.size(); i += sizeof(Elf32_Sym)) {
            auto e = entries.subspan(i, sizeof(Elf32_Sym));
            out.push_back({name_in(names, get32(e, offsetof(Elf32_Sym, st_name))),
                           get32(e, offsetof(Elf32_Sym, st_value)),
                           get32(e, offsetof(Elf32_Sym, st_size)), e[offsetof(Elf32_Sym, st_info)],
                           get16(e, offsetof(Elf32_Sym, st_shndx))});
        }
        return out;
    }

  private:
    // Both members only refer to the caller's data, so the file bytes and the name must outlive
    // the reader.
    std::span<const std::uint8_t> file_;
    const std::string& name_;
};

} // namespace

std::string printable(std::string_view name)
{
    constexpr std::size_t shown = 64;
    std::string out;
    // The limit counts input bytes, not output: 64 escaped bytes grow to 256 characters before the
    // dots.
    for (std::size_t i = 0; i < name.size() && i < shown; ++i) {
        // Without the unsigned type, a byte from 0x80 up could be negative and print as more than
        // two hex digits. The backslash is escaped as well, so a literal \x41 in a name cannot
        // pass for an escape.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (name.size() > shown) {
        out += "...";
    }
    return out;
}

// Undefined entries are references, not definitions, and are passed over. Any non-local binding,
// weak included, returns at once; the first local match is held back until the scan has found
// nothing better.
std::optional<symbol> elf_file::find(std::string_view name) const
{
    std::optional<symbol> local;
    for (const symbol& s : symbols) {
        if (s.name != name || s.section == SHN_UNDEF) {
            continue;
        }
        if (ELF32_ST_BIND(s.info) != STB_LOCAL) {
            return s;
        }
        if (!local) {
            local = s;
        }
    }
    return local;
}

elf_file parse(std::span<const std::uint8_t> file, const std::string& file_name)
{
    const reader r(file, file_name);
    r.check_identification();
    const std::vector<raw_section> raw = r.section_headers();
    // Braced initialisers run left to right, so a bad section is reported before a missing symbol
    // table. The result owns copies and does not depend on file afterwards.
    return {r.sections(raw), r.symbols(raw)};
}

} // namespace pack::elf_read
