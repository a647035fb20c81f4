// The layout rules on a made-up link: a link shaped as the linker script
// makes it passes and gives the image and its addresses; each broken rule
// is refused with a message that names it.
#include <elf.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/elf_read.h"
#include "tools/errors.h"
#include "tools/link_layout.h"

namespace {

using pack::bytes;
using pack::elf_read::elf_file;
using pack::elf_read::section;
using pack::elf_read::symbol;

// Builds a link in memory with make_link and hands it, with its stream, to the layout check.
// Accepted cases vary the code and stream sizes and compare the addresses that come back. Broken
// cases start from make_link's result, edit it through fake_link's accessors and compare the whole
// refusal text. The addresses written out in both tables follow from this base, the default sizes
// and the arithmetic in make_link, so a change to one of these means working the tables out again.
constexpr std::uint32_t link = 0x82000000;
constexpr std::uint8_t object = ELF32_ST_INFO(STB_LOCAL, STT_OBJECT);
// Symbols assigned in a linker script carry no type, hence STT_NOTYPE for the boundary marks.
constexpr std::uint8_t global = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);

// A link as boot/loader.ld.S lays it out: code_size bytes of code, zero fill to
// 16, the empty string and one message, the stream.
struct shape {
    std::uint32_t code_size = 0x1F4; // 12 bytes of zero fill
    std::uint32_t stream_size = 0x1003;
};

// The stream is held twice, here and inside the image's bytes, so that a case can change one copy
// and make the two disagree.
struct fake_link {
    elf_file elf;
    bytes stream;

    // Index 1 because make_link puts the null section at 0. The symbols' section index 1 names the
    // same entry, so the order of the sections must stay.
    section& image() { return elf.sections[1]; }
    // Returns a reference into the table, so that a case can edit a value, size or name in place.
    // The first match wins; an unknown name throws, so a misspelt case cannot go on with an
    // unedited link.
    symbol& sym(const std::string& name)
    {
        for (symbol& s : elf.symbols) {
            if (s.name == name) {
                return s;
            }
        }
        throw std::logic_error("no symbol " + name);
    }
    // Takes a link address, not an offset: 0x820001FF is data[0x1FF]. The index is not checked, so
    // the address must lie within the section's data.
    std::uint8_t& byte_at(std::uint32_t address) { return image().data[address - link]; }
};

// Works out the addresses first, from the code up to image_end, then writes the bytes and tables
// from them, so that a new size in the shape moves the later addresses together.
fake_link make_link(const shape& sh = {})
{
    fake_link f;
    f.stream = pack_test::noise(sh.stream_size, 3);
    const std::uint32_t code_end = link + sh.code_size;
    // 0x820001F4 rounds up to 0x82000200; a code size of 0x200 already ends on the boundary and
    // stays.
    const std::uint32_t strings = static_cast<std::uint32_t>(pack::align_up(code_end, 16));
    const std::string message = "done!\n"; // 6 bytes, its zero, 1 byte of padding
    // 4 bytes for the empty string's word and 8 for the padded message: 0x82000200 + 12 =
    // 0x8200020C by default.
    const std::uint32_t payload_start = strings + 4 + 8;
    const std::uint32_t payload_end = payload_start + sh.stream_size;
    // Rounded before 0x80000 is added: 0x8200120F becomes 0x82001220, then 0x82081220. As 0x80000
    // is itself a multiple of 32, image_end stays on one too.
    const std::uint32_t image_end =
        static_cast<std::uint32_t>(pack::align_up(payload_end, 32)) + 0x80000;

    // Stops at payload_end, as the gap up to image_end has no bytes in the section. Starting from
    // zeros supplies the fill after the code, the empty string's word, the message's terminator
    // and its padding.
    bytes data(payload_end - link, 0);
    // A code_end set too low is thus followed by 0x27 bytes, which cannot pass for zero fill.
    std::fill(data.begin(), data.begin() + sh.code_size, 0x27); // no zero byte in the code
    std::copy(message.begin(), message.end(), data.begin() + (strings + 4 - link));
    std::copy(f.stream.begin(), f.stream.end(), data.begin() + (payload_start - link));

    // An allocated section of size 0 is accepted, while the broken cases that add one with a size
    // are refused.
    f.elf.sections = {
        {"", SHT_NULL, 0, 0, 0, {}},
        {".image", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, link,
         static_cast<std::uint32_t>(data.size()), data},
        {".forbidden", SHT_PROGBITS, SHF_ALLOC, image_end, 0, {}}, // empty: fine
        {".symtab", SHT_SYMTAB, 0, 0, 0, {}},
    };
    // Fields are name, value, size, info and section index. The globals fill eight words from
    // image_end: two single ones, 16 bytes of decoder state from + 8 to + 24, then two more.
    f.elf.symbols = {
        {"link_address", link, 0, global, SHN_ABS},
        {"startup", link, 0xE4, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 1},
        {"loader_main", link + 0x184, 0x148, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 1},
        {"code_end", code_end, 0, global, 1},
        {"strings_start", strings, 0, global, 1},
        {"empty_string", strings, 1, object, 1},
        {"message", strings + 4, 7, object, 1},
        {"payload_start", payload_start, 0, global, 1},
        {"payload_end", payload_end, 0, global, 1},
        {"image_end", image_end, 0, global, SHN_ABS},
        {"globals_start", image_end, 0, global, SHN_ABS},
        {"stream_remaining", image_end, 0, global, SHN_ABS},
        {"stream_cursor", image_end + 4, 0, global, SHN_ABS},
        {"lzma_decoder_state", image_end + 8, 0, global, SHN_ABS},
        {"kernel_size", image_end + 24, 0, global, SHN_ABS},
        {"kernel_load_address", image_end + 28, 0, global, SHN_ABS},
        {"globals_end", image_end + 32, 0, global, SHN_ABS},
        {"stack_top", image_end + 32 + 0x2000, 0, global, SHN_ABS},
        {"workspace_start", image_end + 32 + 0x2000, 0, global, SHN_ABS},
    };
    return f;
}

// The name is a label that the broken cases expect back from the refusal's file().
pack::link_layout::image_layout check(const fake_link& f)
{
    return pack::link_layout::check(f.elf, f.stream, "loader.link.elf");
}

// payload_start and workspace_start have no field, as the test derives them from these values.
struct accepted_case {
    const char* what;
    shape sh;
    std::uint32_t payload_end, image_end, stack_top;
};

// The strings end at 0x8200020C with the default code size.
const accepted_case accepted_cases[] = {
    {"payload_end 15 bytes past a multiple of 32: gap of 512 KiB + 17",
     {},
     0x8200120F,
     0x82081220,
     0x82083240},
    {"payload_end a multiple of 32: gap of exactly 512 KiB",
     {0x1F4, 0x1014},
     0x82001220,
     0x82081220,
     0x82083240},
    {"payload_end one past a multiple of 32: gap of 512 KiB + 31",
     {0x1F4, 0x1015},
     0x82001221,
     0x82081240,
     0x82083260},
    {"code on a multiple of 16: no zero fill", {0x200, 0x1003}, 0x8200120F, 0x82081220, 0x82083240},
    {"largest image: image_end - link_address = 0x1FFF000",
     {0x1F4, 0x1F7EDF4},
     0x83F7F000,
     0x83FFF000,
     0x84001020},
};

// A refusal thrown by check is not caught here, so it fails the test and the cases after it do not
// run.
TEST(link_layout, accepts_the_script_layout)
{
    for (const accepted_case& c : accepted_cases) {
        SCOPED_TRACE(c.what);
        const fake_link f = make_link(c.sh);
        const auto l = check(f);
        EXPECT_EQ(l.payload_end, c.payload_end);
        EXPECT_EQ(l.image_end, c.image_end);
        EXPECT_EQ(l.stack_top, c.stack_top);
        EXPECT_EQ(l.workspace_start, c.stack_top);
        // 0x8200120F - 0x1003 gives 0x8200020C.
        EXPECT_EQ(l.payload_start, c.payload_end - c.sh.stream_size);
        EXPECT_EQ(l.image, f.elf.sections[1].data) << "the image is the whole section";
    }
}

struct broken_case {
    const char* what;
    std::function<void(fake_link&)> breaks;
    const char* message;
    // Last and defaulted, so that entries may leave it out. The size limit's case sets it instead
    // of editing the link: payload_end 0x83F7F001 rounds up to 0x83F7F020, which puts image_end
    // 0x20 past the limit.
    shape sh = {};
};

// An edit can offend several rules at once, and message names the one reported first. Moving
// payload_start by 1, for example, also shortens the payload to 4098 bytes, yet the alignment
// refusal is expected. Reordering the checks can therefore change the text a case must expect.
const broken_case broken_cases[] = {
    {"linked for another address", [](fake_link& f) { f.sym("link_address").value = 0x82001000; },
     "link_address is 0x82001000 (must be 0x82000000, the address the loader's code assumes)"},
    {"startup not first", [](fake_link& f) { f.sym("startup").value = link + 8; },
     "startup is at 0x82000008 (must be the image's first byte, link_address)"},
    {"a symbol missing", [](fake_link& f) { f.sym("kernel_size").name = "kernel_bytes"; },
     "symbol kernel_size is missing (the linker script defines it)"},
    {"strings before the end of the code",
     [](fake_link& f) { f.sym("code_end").value = 0x82000210; },
     "code_end, strings_start, payload_start and payload_end are out of order (code, strings and "
     "stream follow each other from link_address up)"},
    {"loader_main outside the code", [](fake_link& f) { f.sym("loader_main").value = 0x82000200; },
     "loader_main at 0x82000200 lies outside the code [0x82000000, 0x820001F4)"},
    {"a data section besides the image",
     [](fake_link& f) {
         f.elf.sections.push_back({".rodata", SHT_PROGBITS, SHF_ALLOC, 0x82100000, 8, bytes(8, 1)});
     },
     "allocated section .rodata (8 bytes at 0x82100000) besides .image (the image is one section: "
     "code, strings and stream only)"},
    {"zeroed data besides the image: start-up would not clear it",
     [](fake_link& f) {
         // SHT_NOBITS takes no room in the file, yet its 16 bytes of address space count just as
         // .rodata's bytes do.
         f.elf.sections.push_back({".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x82100000, 16, {}});
     },
     "allocated section .bss (16 bytes at 0x82100000) besides .image (the image is one section: "
     "code, strings and stream only)"},
    {"a byte after the stream",
     [](fake_link& f) {
         // Data and size grow together, so that the section agrees with itself and its end is what
         // is wrong.
         f.image().data.push_back(0);
         ++f.image().size;
     },
     "section .image ends at 0x82001210, payload_end is 0x8200120F (the stream must be the "
     "image's last bytes)"},
    {"strings not on a multiple of 16",
     [](fake_link& f) {
         // Both marks move to one address, which keeps them in order with no fill between, so that
         // the alignment is what fails.
         f.sym("code_end").value = 0x820001F8;
         f.sym("strings_start").value = 0x820001F8;
     },
     "strings_start 0x820001F8 is not a multiple of 16"},
    {"16 bytes more zero fill than needed",
     [](fake_link& f) { f.sym("code_end").value = 0x820001EC; },
     "strings_start 0x82000200 is not the first multiple of 16 after the code's end 0x820001EC"},
    {"fill byte not zero", [](fake_link& f) { f.byte_at(0x820001FF) = 0x01; },
     "zero fill byte at 0x820001FF after the code is not zero"},
    {"first string not the empty one", [](fake_link& f) { f.byte_at(0x82000203) = 'x'; },
     "the strings do not begin with the empty string, one zero word, at 0x82000200"},
    {"stream on an odd address", [](fake_link& f) { f.sym("payload_start").value += 1; },
     "payload_start 0x8200020D is not a multiple of 4"},
    {"last string not terminated", [](fake_link& f) { f.byte_at(0x8200020B) = '!'; },
     "the byte before payload_start is not zero (it ends the last string or its padding)"},
    {"a zero word between the strings and the stream",
     [](fake_link& f) { f.sym("message").size = 3; },
     "the last string ends at 0x82000207 but payload_start is 0x8200020C (the stream follows the "
     "last string's padding with no byte between)"},
    {"another stream than the one linked", [](fake_link& f) { f.stream[0x800] ^= 0x10; },
     "the payload differs from the stream at byte 2048 (the payload must be the stream, byte for "
     "byte)"},
    {"a longer stream than the one linked", [](fake_link& f) { f.stream.push_back(0); },
     "the payload is 4099 bytes, the stream 4100 (the payload must be the stream, byte for byte)"},
    {"image_end not rounded to 32", [](fake_link& f) { f.sym("image_end").value = 0x8208120F; },
     "image_end is 0x8208120F, must be 0x82081220 (payload_end rounded up to 32, plus 0x80000)"},
    {"globals not at image_end", [](fake_link& f) { f.sym("globals_start").value += 32; },
     "globals_start 0x82081240 is not image_end 0x82081220"},
    {"stream_cursor and the decoder state swapped",
     [](fake_link& f) {
         // 0x82081224 and 0x82081228 change places; the message names the lower field,
         // stream_cursor.
         f.sym("stream_cursor").value += 4;
         f.sym("lzma_decoder_state").value -= 4;
     },
     "stream_cursor is at 0x82081228, must be globals_start + 4 = 0x82081224"},
    {"kernel_load_address where kernel_size belongs",
     [](fake_link& f) { f.sym("kernel_load_address").value -= 4; },
     "kernel_load_address is at 0x82081238, must be globals_start + 28 = 0x8208123C"},
    {"nine global words", [](fake_link& f) { f.sym("globals_end").value += 4; },
     "globals_end is at 0x82081244, must be globals_start + 32 = 0x82081240"},
    {"4 KiB of stack",
     [](fake_link& f) {
         // workspace_start moves along, so the two stay equal and the stack's size is the rule
         // broken.
         f.sym("stack_top").value -= 0x1000;
         f.sym("workspace_start").value -= 0x1000;
     },
     "stack_top is 0x82082240, must be 0x82083240 (globals_end + 0x2000)"},
    {"workspace not at stack_top", [](fake_link& f) { f.sym("workspace_start").value += 16; },
     "workspace_start 0x82083250 is not stack_top 0x82083240"},
    {"image one byte too large for the start-up copy",
     [](fake_link&) {},
     "too large for the image: image_end - link_address is 0x01FFF020 (at most 0x01FFF000, or "
     "the start-up copy overlaps "
     "its own source)",
     {0x1F4, 0x1F7EDF5}},
};

TEST(link_layout, refuses_each_broken_rule)
{
    for (const broken_case& c : broken_cases) {
        SCOPED_TRACE(c.what);
        // A fresh link per case keeps one edit from reaching the next.
        fake_link f = make_link(c.sh);
        c.breaks(f);
        try {
            check(f);
            // Reached when check returns normally. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const pack::refusal& r) {
            EXPECT_EQ(r.file(), "loader.link.elf");
            EXPECT_EQ(std::string(r.what()), c.message);
        }
    }
}

} // namespace
