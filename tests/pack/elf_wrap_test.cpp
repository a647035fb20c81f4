// The ELF wrapping, byte by byte: every header, section and symbol field for
// an image of 0x34B76E bytes, the fields that move with the image size, and
// binutils reading the file (through the tool's own 'wrap') without a word.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/elf_wrap.h"

namespace {

using pack::bytes;
using pack::get16;
using pack::get32;

constexpr std::uint32_t example_size = 0x34B76E;
constexpr std::uint32_t example_a = 0x34C770;
constexpr std::uint32_t example_b = 0x34C844;

std::uint32_t field(const bytes& f, std::uint32_t offset, std::uint32_t width)
{
    switch (width) {
    case 1:
        return f[offset];
    case 2:
        return get16(f, offset);
    default:
        return get32(f, offset);
    }
}

bool all_zero(const bytes& f, std::uint32_t from, std::uint32_t to)
{
    return std::all_of(f.begin() + from, f.begin() + to, [](std::uint8_t b) { return b == 0; });
}

struct field_case {
    const char* name;
    std::uint32_t offset;
    std::uint32_t width;
    std::uint32_t value;
};

class example_file : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        image_ = new bytes(pack_test::noise(example_size, 1));
        file_ = new bytes(pack::elf_wrap::wrap(*image_));
    }
    static void TearDownTestSuite()
    {
        delete image_;
        delete file_;
    }

    void expect_fields(const std::vector<field_case>& cases) const
    {
        for (const field_case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(field(*file_, c.offset, c.width), c.value);
        }
    }

    static bytes* image_;
    static bytes* file_;
};

bytes* example_file::image_ = nullptr;
bytes* example_file::file_ = nullptr;

TEST_F(example_file, header_fields)
{
    expect_fields({
        {"magic", 0, 4, 0x464C457F},
        {"class 32-bit", 4, 1, 1},
        {"little-endian", 5, 1, 1},
        {"identification version", 6, 1, 1},
        {"OS ABI System V", 7, 1, 0},
        {"ABI version", 8, 1, 0},
        {"reserved 9..12", 9, 4, 0},
        {"reserved 13..14", 13, 2, 0},
        {"reserved 15", 15, 1, 0},
        {"e_type executable", 16, 2, 2},
        {"e_machine MIPS", 18, 2, 8},
        {"e_version", 20, 4, 1},
        {"e_entry", 24, 4, 0x80001000},
        {"e_phoff", 28, 4, 52},
        {"e_shoff = B", 32, 4, example_b},
        {"e_flags", 36, 4, 0},
        {"e_ehsize", 40, 2, 52},
        {"e_phentsize", 42, 2, 32},
        {"e_phnum", 44, 2, 1},
        {"e_shentsize", 46, 2, 40},
        {"e_shnum", 48, 2, 5},
        {"e_shstrndx", 50, 2, 4},
    });
}

TEST_F(example_file, program_header_fields)
{
    expect_fields({
        {"p_type loadable", 52, 4, 1},
        {"p_offset", 56, 4, 0x1000},
        {"p_vaddr", 60, 4, 0x80001000},
        {"p_paddr", 64, 4, 0x80001000},
        {"p_filesz", 68, 4, example_size},
        {"p_memsz", 72, 4, example_size},
        {"p_flags read+execute", 76, 4, 5},
        {"p_align", 80, 4, 0x1000},
    });
}

struct section_case {
    const char* name;
    std::uint32_t fields[10]; // name, type, flags, addr, offset, size, link, info, align, entsize
};

TEST_F(example_file, section_header_fields)
{
    const section_case sections[] = {
        {"null", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {".text", {0x1B, 1, 6, 0x80001000, 0x1000, example_size, 0, 0, 1, 0}},
        {".symtab", {0x01, 2, 0, 0, example_a, 0x60, 3, 2, 4, 16}},
        {".strtab", {0x09, 3, 0, 0, 0x34C7D0, 0x51, 0, 0, 1, 0}},
        {".shstrtab", {0x11, 3, 0, 0, 0x34C821, 0x21, 0, 0, 1, 0}},
    };
    const char* field_names[] = {"name", "type", "flags", "addr",  "offset",
                                 "size", "link", "info",  "align", "entsize"};
    for (std::uint32_t i = 0; i < std::size(sections); ++i) {
        for (std::uint32_t f = 0; f < 10; ++f) {
            SCOPED_TRACE(std::string(sections[i].name) + " " + field_names[f]);
            EXPECT_EQ(get32(*file_, example_b + 40 * i + 4 * f), sections[i].fields[f]);
        }
    }
}

struct symbol_case {
    const char* what;
    std::uint32_t name, value, size;
    std::uint8_t info, other;
    std::uint16_t section;
};

TEST_F(example_file, symbol_fields)
{
    const symbol_case symbols[] = {
        {"null", 0, 0, 0, 0x00, 0, 0},
        {".text section symbol", 0, 0x80001000, 0, 0x03, 0, 1},
        {"startup", 0x01, 0x80001000, 0, 0x10, 0, 1},
        {"_binary_loader_bin_size", 0x09, example_size, 0, 0x10, 0, 0xFFF1},
        {"_binary_loader_bin_start", 0x21, 0x80001000, 0, 0x10, 0, 1},
        {"_binary_loader_bin_end", 0x3A, 0x8034C76E, 0, 0x10, 0, 1},
    };
    for (std::uint32_t i = 0; i < std::size(symbols); ++i) {
        const symbol_case& s = symbols[i];
        SCOPED_TRACE(s.what);
        const std::uint32_t at = example_a + 16 * i;
        EXPECT_EQ(get32(*file_, at), s.name);
        EXPECT_EQ(get32(*file_, at + 4), s.value);
        EXPECT_EQ(get32(*file_, at + 8), s.size);
        EXPECT_EQ((*file_)[at + 12], s.info);
        EXPECT_EQ((*file_)[at + 13], s.other);
        EXPECT_EQ(get16(*file_, at + 14), s.section);
    }
}

TEST_F(example_file, string_tables_image_and_zero_runs)
{
    const std::string strtab("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0"
                             "_binary_loader_bin_end\0",
                             81);
    const std::string shstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
    const bytes& f = *file_;
    EXPECT_EQ(std::string(f.begin() + 0x34C7D0, f.begin() + 0x34C7D0 + 81), strtab);
    EXPECT_EQ(std::string(f.begin() + 0x34C821, f.begin() + 0x34C821 + 33), shstrtab);
    EXPECT_TRUE(std::equal(image_->begin(), image_->end(), f.begin() + 0x1000));
    EXPECT_EQ(f.size(), 3459340u);

    struct zero_run {
        const char* what;
        std::uint32_t from, to;
    };
    const zero_run runs[] = {
        {"after the program header", 0x54, 0x1000},
        {"after the image, up to A", 0x1000 + example_size, example_a},
        {"before the section headers", example_a + 0xD2, example_b},
    };
    for (const zero_run& r : runs) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(all_zero(f, r.from, r.to));
    }
}

// The fields that move with the image size S.
struct size_case {
    const char* what;
    std::uint32_t size, a, strtab, shstrtab, b, file_size;
};

const size_case size_cases[] = {
    {"the example: 2 bytes of padding", 0x34B76E, 0x34C770, 0x34C7D0, 0x34C821, 0x34C844, 3459340},
    {"multiple of 4: .symtab right after the image", 0x34B76C, 0x34C76C, 0x34C7CC, 0x34C81D,
     0x34C840, 0x34C908},
    {"one byte: 3 bytes of padding", 1, 0x1004, 0x1064, 0x10B5, 0x10D8, 0x11A0},
    {"7 bytes: 1 byte of padding", 7, 0x1008, 0x1068, 0x10B9, 0x10DC, 0x11A4},
    {"largest image, ending at the link address when loaded", 0x1FFF000, 0x2000000, 0x2000060,
     0x20000B1, 0x20000D4, 0x200019C},
};

TEST(elf_wrap, fields_that_follow_the_image_size)
{
    for (const size_case& c : size_cases) {
        SCOPED_TRACE(c.what);
        const bytes f = pack::elf_wrap::wrap(pack_test::noise(c.size, c.size));
        ASSERT_EQ(f.size(), c.file_size);
        EXPECT_EQ(get32(f, 32), c.b) << "e_shoff";
        EXPECT_EQ(get32(f, 68), c.size) << "p_filesz";
        EXPECT_EQ(get32(f, 72), c.size) << "p_memsz";
        EXPECT_EQ(get32(f, c.b + 40 + 20), c.size) << ".text size";
        EXPECT_EQ(get32(f, c.b + 80 + 16), c.a) << ".symtab offset";
        EXPECT_EQ(get32(f, c.b + 120 + 16), c.strtab) << ".strtab offset";
        EXPECT_EQ(get32(f, c.b + 160 + 16), c.shstrtab) << ".shstrtab offset";
        EXPECT_EQ(get32(f, c.a + 48 + 4), c.size) << "_binary_loader_bin_size";
        EXPECT_EQ(get32(f, c.a + 80 + 4), 0x80001000 + c.size) << "_binary_loader_bin_end";
        EXPECT_TRUE(all_zero(f, 0x1000 + c.size, c.a)) << "padding before .symtab";
        EXPECT_EQ(f[c.strtab], 0) << "strtab starts with its zero byte";
        EXPECT_EQ(f[c.shstrtab + 1], '.') << "shstrtab's first name";
        EXPECT_EQ(get16(f, c.b - 2), 0) << "two zero bytes before the section headers";
    }
}

// Through the command line, so that the file on disk is what binutils reads.
class binutils_read : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(binutils_read, without_warnings)
{
    const pack_test::scratch dir;
    const bytes image = pack_test::noise(GetParam(), 7);
    pack_test::write_file(dir.path("image.bin"), image);
    const auto wrapped =
        pack_test::pack_tool({"wrap", dir.path("image.bin"), "-o", dir.path("image.elf")});
    ASSERT_EQ(wrapped.status, 0) << wrapped.err;
    EXPECT_EQ(pack_test::read_file(dir.path("image.elf")), pack::elf_wrap::wrap(image));

    const std::vector<std::vector<std::string>> readers = {
        {"readelf", "-a", "-W"},
        {"mipsel-linux-gnu-readelf", "-a", "-W"},
        {"mipsel-linux-gnu-objdump", "-h"},
    };
    for (std::vector<std::string> argv : readers) {
        SCOPED_TRACE(argv[0]);
        argv.push_back(dir.path("image.elf"));
        const auto r = pack_test::run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(".text"), std::string::npos) << r.out;
    }
    // An independent reader finds the symbols' names where the offsets point.
    const auto symbols = pack_test::run({"readelf", "-s", "-W", dir.path("image.elf")});
    for (const char* name : {" startup", " _binary_loader_bin_size", " _binary_loader_bin_start",
                             " _binary_loader_bin_end"}) {
        EXPECT_NE(symbols.out.find(name), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(image_sizes, binutils_read, ::testing::Values(0x34B76E, 0x34B76C),
                         [](const auto& info) {
                             return info.param % 4 == 0 ? "multiple_of_4" : "padded";
                         });

} // namespace
