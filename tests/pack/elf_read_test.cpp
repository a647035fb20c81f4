// The link reader: what it finds in a well-formed file, and a table of
// damaged files, each refused with the field that does not fit rather than
// read out of bounds.
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/elf_read.h"
#include "tools/elf_wrap.h"
#include "tools/errors.h"

namespace {

using pack::bytes;

// A small, valid file: the wrapping of 100 bytes. Its section headers start
// at B = 0x1138; .symtab is header 2, .shstrtab header 4.
constexpr std::uint32_t b = 0x1138;
constexpr std::uint32_t section_header(std::uint32_t index)
{
    return b + 40 * index;
}

bytes small_file()
{
    return pack::elf_wrap::wrap(pack_test::noise(100, 2));
}

TEST(elf_read, reads_sections_and_symbols)
{
    const bytes image = pack_test::noise(100, 2);
    const auto f = pack::elf_read::parse(pack::elf_wrap::wrap(image), "x.elf");
    ASSERT_EQ(f.sections.size(), 5u);
    EXPECT_EQ(f.sections[1].name, ".text");
    EXPECT_EQ(f.sections[1].addr, 0x80001000u);
    EXPECT_EQ(f.sections[1].data, image);
    EXPECT_EQ(f.sections[4].name, ".shstrtab");
    ASSERT_TRUE(f.find("_binary_loader_bin_end").has_value());
    EXPECT_EQ(f.find("_binary_loader_bin_end")->value, 0x80001064u);
    EXPECT_EQ(f.find("_binary_loader_bin_size")->section, 0xFFF1);
    EXPECT_FALSE(f.find("payload_start").has_value());
}

struct damage_case {
    const char* what;
    std::function<void(bytes&)> damage;
    const char* message;
};

const damage_case damage_cases[] = {
    {"empty file", [](bytes& f) { f.clear(); }, "the ELF header lies outside the file (0 bytes)"},
    {"no magic", [](bytes& f) { f[1] = 'X'; }, "not an ELF file (no ELF magic)"},
    {"64-bit class", [](bytes& f) { f[4] = 2; }, "not a 32-bit little-endian ELF file"},
    {"big-endian", [](bytes& f) { f[5] = 2; }, "not a 32-bit little-endian ELF file"},
    {"another machine", [](bytes& f) { pack::put16(f, 18, 3); },
     "not a MIPS ELF file (machine 3, MIPS is 8)"},
    {"no section headers", [](bytes& f) { pack::put16(f, 48, 0); }, "has no section headers"},
    {"section header size of ELF64", [](bytes& f) { pack::put16(f, 46, 64); },
     "section header size 64 (ELF32 uses 40)"},
    {"section header table cut off", [](bytes& f) { f.resize(f.size() - 1); },
     "the section header table lies outside the file (4607 bytes)"},
    {"section data past the end of the file",
     [](bytes& f) { pack::put32(f, section_header(1) + 16, 0xFFFFFFF0); },
     "section .text lies outside the file (4608 bytes)"},
    // The name comes from the file: shown escaped, the message stays one line.
    {"section data past the end, its name holding a line feed",
     [](bytes& f) {
         f[pack::get32(f, section_header(4) + 16) + 0x1B] = '\n';
         pack::put32(f, section_header(1) + 16, 0xFFFFFFF0);
     },
     "section \\x0Atext lies outside the file (4608 bytes)"},
    {"name table index out of range", [](bytes& f) { pack::put16(f, 50, 9); },
     "the ELF header names section 9, which does not exist"},
    {"no symbol table", [](bytes& f) { pack::put32(f, section_header(2) + 4, 1); },
     "has no symbol table (was it stripped?)"},
    {"symbol names in a section that does not exist",
     [](bytes& f) { pack::put32(f, section_header(2) + 24, 7); },
     "the symbol table names section 7, which does not exist"},
    {"a symbol name beyond its table",
     [](bytes& f) { pack::put32(f, pack::get32(f, section_header(2) + 16) + 32, 81); },
     "a name offset (81) lies outside its string table"},
    {"a name without its zero byte",
     [](bytes& f) { f[pack::get32(f, section_header(4) + 16) + 32] = 'x'; },
     "a name runs past the end of its string table"},
};

TEST(elf_read, refuses_damaged_files)
{
    for (const damage_case& c : damage_cases) {
        SCOPED_TRACE(c.what);
        bytes f = small_file();
        c.damage(f);
        try {
            pack::elf_read::parse(f, "x.elf");
            ADD_FAILURE() << "accepted";
        } catch (const pack::refusal& r) {
            EXPECT_EQ(r.file(), "x.elf");
            EXPECT_EQ(std::string(r.what()), c.message);
        }
    }
}

} // namespace
