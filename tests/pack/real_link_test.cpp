// A real build: the cross-built loader linked around real streams by
// tools/link-image, then checked with binutils rather than the tool's own
// reader. Stream lengths are picked so that payload_end falls on, just past
// and just before a multiple of 32. Skipped when the objects are not built
// ('make target').
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/elf_wrap.h"
#include "tools/stream.h"

namespace {

using pack::bytes;

// Writes streams to a scratch folder, has tools/link-image build around them, and compares the
// symbols readelf prints with the bytes of loader.bin. SetUp links once to learn payload_start,
// and tests that need an exact payload_end search for or pad a stream from that address. This
// relies on the code and strings coming before the stream, so that payload_start does not move
// with the stream's length. link_image hands back the tool's status unchecked, so a test has to
// look at it before it reads the output folder.
const std::string cross = "mipsel-linux-gnu-";
const std::string objects = std::string(KESTRIN_BUILD_ROOT) + "/target";
constexpr std::uint32_t link = 0x82000000;

struct elf_symbol {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::string type;
};

// The symbol table as binutils reads it: name to value, size and type.
std::map<std::string, elf_symbol> symbols_of(const std::string& elf)
{
    // -W keeps readelf from fitting its lines to 80 columns, so that one row is one symbol with
    // its whole name.
    const auto r = pack_test::run({cross + "readelf", "-s", "-W", elf});
    // Not fatal: if readelf fails, the map can come back empty, and the callers' at() then throws.
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, elf_symbol> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Titles, blank lines and the Num: header are dropped here, and so is a row without a
        // name, since it has seven fields instead of eight.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) ||
            num.back() != ':' || num == "Num:") {
            continue;
        }
        // The value column is hexadecimal without a prefix. Base 0 lets the size be decimal or,
        // with 0x in front, hexadecimal: 136 and 0x88 read the same.
        const elf_symbol s{static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)),
                           static_cast<std::uint32_t>(std::stoul(size, nullptr, 0)), type};
        // A global replaces a local of the same name whichever comes first; among locals the first
        // one stays.
        if (bind == "GLOBAL" || out.count(name) == 0) {
            out[name] = s;
        }
    }
    return out;
}

// dir is the output folder's path, filled in even when the build failed.
struct linked {
    pack_test::run_result result;
    std::string dir;
};

// Saves the stream as name.lzma and builds into the folder name beside it. Tests rely on both: one
// reads a.lzma back, another forms the stream's path as dir + ".lzma". Names must differ within a
// test, or a later build lands in an earlier one's folder.
linked link_image(const pack_test::scratch& scratch, const std::string& name, const bytes& stream,
                  bool unchecked = false)
{
    const std::string path = scratch.path(name + ".lzma");
    pack_test::write_file(path, stream);
    std::vector<std::string> argv = {std::string(KESTRIN_SOURCE_DIR) + "/tools/link-image"};
    if (unchecked) {
        argv.push_back("--unchecked");
    }
    argv.push_back(path);
    argv.push_back(scratch.path(name));
    // The object folder passed here is the one SetUp looked in, so a build cannot pick up objects
    // from elsewhere by default.
    const auto r = pack_test::run(argv, {{"KESTRIN_CROSS", cross},
                                         {"KESTRIN_TARGET_OBJS", objects},
                                         {"KESTRIN_PACK", KESTRIN_PACK_PATH}});
    return {r, scratch.path(name)};
}

// A stream of noise that compresses to about its own length, so that the
// stream's length can be steered one byte at a time.
bytes stream_of(std::size_t kernel_size)
{
    pack::stream::compress_options fast;
    // Speed matters because stream_ending_at may compress up to 400 times for one residue. The
    // other options keep their defaults, and image_prints_the_layout counts on those giving lc 1
    // and lp 2.
    fast.preset = 0;
    fast.extreme = false;
    return pack::stream::compress(pack_test::noise(kernel_size, 11), fast, "kernel");
}

// The first stream from 2000-byte kernels up whose end, after payload_start,
// lies `residue` bytes past a multiple of 32.
bytes stream_ending_at(std::uint32_t payload_start, std::uint32_t residue)
{
    for (std::size_t n = 2000; n < 2400; ++n) {
        bytes s = stream_of(n);
        // The sum is payload_end: 0x8200020C + 0x1014 = 0x82001220 has residue 0. One more byte of
        // kernel need not give one more byte of stream, hence a search instead of a calculation.
        if ((payload_start + s.size()) % 32 == residue) {
            return s;
        }
    }
    // Records the failure without stopping the caller, which goes on with an empty stream.
    ADD_FAILURE() << "no stream length found for residue " << residue;
    return {};
}

// googletest makes a new fixture for each test, so the scratch folder and the probed address are
// not shared, and a test that is not skipped pays for one extra link.
class real_link : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!pack_test::exists(objects + "/objects.list")) {
            GTEST_SKIP() << "no cross-built loader objects in " << objects << " (make target)";
        }
        const linked probe = link_image(dir_, "probe", stream_of(2000));
        // Fatal, so that no test body runs with payload_start_ still 0.
        ASSERT_EQ(probe.result.status, 0) << probe.result.out << probe.result.err;
        payload_start_ = symbols_of(probe.dir + "/loader.link.elf").at("payload_start").value;
    }

    pack_test::scratch dir_;
    std::uint32_t payload_start_ = 0;
};

struct gap_case {
    const char* what;
    std::uint32_t residue; // payload_end modulo 32
    // Follows from residue: 0x80000 plus what rounding up to 32 adds, which is 0 for residue 0, 31
    // for 1 and 1 for 31.
    std::uint32_t gap;     // image_end - payload_end
};

const gap_case gap_cases[] = {
    {"payload_end a multiple of 32", 0, 0x80000},
    {"payload_end one past a multiple of 32", 1, 0x80000 + 31},
    {"payload_end one short of a multiple of 32", 31, 0x80000 + 1},
};

// bin's first byte belongs at link, so address a is bin[a - link]. No index is checked here: the
// caller must first have made sure that bin reaches up to payload_end.
void expect_strings_layout(const std::map<std::string, elf_symbol>& sym, const bytes& bin)
{
    const std::uint32_t strings = sym.at("strings_start").value;
    const std::uint32_t payload_start = sym.at("payload_start").value;
    EXPECT_EQ(strings % 16, 0u);
    for (std::uint32_t a = strings; a < strings + 4; ++a) {
        EXPECT_EQ(bin[a - link], 0) << "the empty string's word at " << std::hex << a;
    }
    // Without a code_end symbol the zero fill is not looked at; the other rules still are.
    if (sym.count("code_end") != 0) {
        for (std::uint32_t a = sym.at("code_end").value; a < strings; ++a) {
            EXPECT_EQ(bin[a - link], 0) << "zero fill at " << std::hex << a;
        }
    }
    // Each string: on a multiple of 4, its zero byte last, zeros to the
    // next multiple of 4; the stream starts right after the last one.
    std::uint64_t last_end = strings;
    for (const auto& [name, s] : sym) {
        // Strings are told apart by type and place: the script's marks are not OBJECT, and an
        // object outside the range is not a string of this block.
        if (s.type != "OBJECT" || s.value < strings || s.value >= payload_start) {
            continue;
        }
        SCOPED_TRACE(name);
        EXPECT_EQ(s.value % 4, 0u);
        // The symbol's size counts the terminator, so it has to be at least 1 for this index to
        // fall inside the string.
        EXPECT_EQ(bin[s.value + s.size - 1 - link], 0) << "terminating zero";
        // A 7-byte string at offset 4 ends at 11 and is padded to 12. One that ends on a multiple
        // of 4 has no padding, and the loop does not run.
        const std::uint32_t padded =
            static_cast<std::uint32_t>(pack::align_up(s.value + s.size, 4));
        for (std::uint32_t a = s.value + s.size; a < padded; ++a) {
            EXPECT_EQ(bin[a - link], 0) << "padding at " << std::hex << a;
        }
        // The map runs by name, not by address, so the string seen last need not be the highest
        // one.
        last_end = std::max<std::uint64_t>(last_end, padded);
    }
    EXPECT_EQ(last_end, payload_start) << "no byte between the last string and the stream";
}

// Takes image_end as given and tests the rest relative to it; the caller compares image_end itself
// with payload_end. A missing symbol makes at() throw, which ends the test.
void expect_globals(const std::map<std::string, elf_symbol>& sym)
{
    const std::uint32_t g = sym.at("image_end").value;
    const std::pair<const char*, std::uint32_t> expected[] = {
        {"globals_start", g},
        {"stream_remaining", g},
        {"stream_cursor", g + 4},
        {"lzma_decoder_state", g + 8},
        {"kernel_size", g + 24},
        {"kernel_load_address", g + 28},
        {"globals_end", g + 32},
        {"stack_top", g + 32 + 0x2000},
        {"workspace_start", g + 32 + 0x2000},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(sym.at(name).value, value) << name;
    }
}

TEST_F(real_link, layout_of_the_image)
{
    for (const gap_case& c : gap_cases) {
        SCOPED_TRACE(c.what);
        const bytes stream = stream_ending_at(payload_start_, c.residue);
        // The residue in the name gives each case its own folder.
        const linked l = link_image(dir_, "r" + std::to_string(c.residue), stream);
        ASSERT_EQ(l.result.status, 0) << l.result.out << l.result.err;
        const auto sym = symbols_of(l.dir + "/loader.link.elf");
        const bytes bin = pack_test::read_file(l.dir + "/loader.bin");
        const std::uint32_t payload_end = sym.at("payload_end").value;

        EXPECT_EQ(sym.at("link_address").value, link);
        EXPECT_EQ(sym.at("startup").value, link);
        // Also confirms that the probe's payload_start still held for this stream.
        EXPECT_EQ(payload_end % 32, c.residue);
        EXPECT_EQ(sym.at("image_end").value - payload_end, c.gap);
        // Fatal, because expect_strings_layout indexes bin by address. The equality also shows
        // that the gap up to image_end takes no bytes in the raw image.
        ASSERT_EQ(bin.size(), payload_end - link);
        EXPECT_EQ(payload_end - sym.at("payload_start").value, stream.size());
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), bin.end() - stream.size()))
            << "the stream is the image's tail, byte for byte";
        expect_strings_layout(sym, bin);
        expect_globals(sym);

        // binutils' own cut of the section, and the wrapping of the image.
        const auto cut = pack_test::run({cross + "objcopy", "-O", "binary", "-j", ".image",
                                         l.dir + "/loader.link.elf", l.dir + "/objcopy.bin"});
        ASSERT_EQ(cut.status, 0) << cut.err;
        // objcopy finds .image by itself, so a slip in the tool's own ELF reader would show up as
        // a difference.
        EXPECT_EQ(pack_test::read_file(l.dir + "/objcopy.bin"), bin);
        EXPECT_EQ(pack_test::read_file(l.dir + "/loader.elf"), pack::elf_wrap::wrap(bin));
        const auto read = pack_test::run({cross + "readelf", "-a", "-W", l.dir + "/loader.elf"});
        // Complaints may come on stderr or within the listing, so both are searched.
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(read.out.find("Warning"), std::string::npos);
    }
}

TEST_F(real_link, image_refuses_a_stream_other_than_the_linked_one)
{
    const linked l = link_image(dir_, "a", stream_of(3000));
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    const std::string other = dir_.path("other.lzma");
    bytes s = pack_test::read_file(dir_.path("a.lzma"));
    // Flipping a bit of the last byte keeps the length, so the first difference is at index size -
    // 1 and a comparison that stops early would miss it.
    s.back() ^= 1;
    // --unchecked, so that only the layout rule can refuse it.
    pack_test::write_file(other, s);
    const auto r = pack_test::pack_tool({"image", "--unchecked", "--linked",
                                         l.dir + "/loader.link.elf", "--stream", other, "--bin",
                                         dir_.path("x.bin"), "--elf", dir_.path("x.elf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(l.dir + "/loader.link.elf: the payload differs from the stream at byte " +
                         std::to_string(s.size() - 1)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(pack_test::exists(dir_.path("x.bin")));
    EXPECT_FALSE(pack_test::exists(dir_.path("x.elf")));
}

TEST_F(real_link, both_outputs_or_neither)
{
    const linked l = link_image(dir_, "b", stream_of(3000));
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    // The folder "none" was never made, so the ELF output cannot be created while the raw one
    // could be. An x.bin left behind would mean it was put in place without its partner.
    const auto r = pack_test::pack_tool({"image", "--linked", l.dir + "/loader.link.elf",
                                         "--stream", dir_.path("b.lzma"), "--bin",
                                         dir_.path("x.bin"), "--elf", dir_.path("none/x.elf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrin-pack: " + dir_.path("none/x.elf") +
                         ": cannot create a file beside it (No such file or directory)\n");
    EXPECT_FALSE(pack_test::exists(dir_.path("x.bin"))) << "the raw image is not left alone";
}

TEST_F(real_link, unchecked_builds_around_a_broken_stream)
{
    bytes broken = stream_of(3000);
    // The first byte of an .lzma header packs the settings as (pb * 5 + lp) * 9 + lc, at most 224.
    // 225 therefore gives no lc and lp to size a workspace from.
    broken[0] = 225;
    const linked l = link_image(dir_, "u", broken, true);
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    EXPECT_NE(l.result.err.find("warning"), std::string::npos) << l.result.err;
    EXPECT_NE(l.result.out.find("workspace         none"), std::string::npos) << l.result.out;
    const bytes bin = pack_test::read_file(l.dir + "/loader.bin");
    EXPECT_TRUE(std::equal(broken.begin(), broken.end(), bin.end() - broken.size()));

    // Without --unchecked the same stream goes nowhere.
    const linked refused = link_image(dir_, "v", broken);
    EXPECT_EQ(refused.result.status, 1);
    EXPECT_FALSE(pack_test::exists(refused.dir + "/loader.elf"));
}

// The image's size limit, image_end - link_address <= 0x1FFF000, decided on
// the link: a stream steered by unused bytes at its end to leave a few
// bytes to spare is built, one byte more is refused with the figure.
TEST_F(real_link, image_size_limit_on_the_link)
{
    constexpr std::uint64_t limit = 0x1FFF000;
    // The length that puts payload_end at link + limit - 0x80000, a multiple of 32, so that
    // image_end meets the limit exactly. With payload_start at 0x8200020C it would be 0x83F7F000 -
    // 0x8200020C = 0x1F7EDF4.
    const std::uint64_t longest = link + limit - 0x80000 - payload_start_;
    const bytes core = stream_of(2000);
    struct size_case {
        std::uint64_t length;
        int status;
    };
    // With 100 bytes less, payload_end rounds up to leave 96 bytes to spare. With one byte more it
    // rounds up by 31, which makes the figure 0x01FFF020.
    for (const size_case& c : {size_case{longest - 100, 0}, size_case{longest + 1, 1}}) {
        SCOPED_TRACE(c.length);
        bytes s = core;
        // The zeros lie behind the compressed data, so the length is exact without a search like
        // the one in stream_ending_at.
        s.resize(c.length, 0);
        const linked l = link_image(dir_, "limit" + std::to_string(c.status), s);
        EXPECT_EQ(l.result.status, c.status) << l.result.err;
        if (c.status == 0) {
            const auto sym = symbols_of(l.dir + "/loader.link.elf");
            EXPECT_LT(limit - (sym.at("image_end").value - link), 32u * 1024);
        } else {
            // The stream is at fault, not the link in a folder that is gone.
            EXPECT_NE(l.result.err.find(l.dir + ".lzma: too large for the image: image_end - "
                                                "link_address is 0x01FFF020 (at most 0x01FFF000, "
                                                "or the start-up copy overlaps its own source)"),
                      std::string::npos)
                << l.result.err;
            EXPECT_FALSE(pack_test::exists(l.dir + "/loader.elf"));
        }
    }
}

TEST_F(real_link, image_prints_the_layout)
{
    const linked l = link_image(dir_, "p", stream_of(3000));
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    const auto sym = symbols_of(l.dir + "/loader.link.elf");
    const auto hex = [](std::uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return std::string(text);
    };
    const std::uint32_t workspace = sym.at("workspace_start").value;
    // A workspace at 0x82083240 would end at 0x8208AF18. MIPS maps addresses from 0x80000000 to
    // 0x9FFFFFFF onto physical memory by taking off that base, so the RAM line would then say
    // 0x0208AF18.
    for (const std::string& line :
         {"payload_start     " + hex(sym.at("payload_start").value),
          "payload_end       " + hex(sym.at("payload_end").value),
          "image_end         " + hex(sym.at("image_end").value),
          "stack_top         " + hex(sym.at("stack_top").value),
          "workspace         " + hex(workspace) + " to " + hex(workspace + 31960) +
              " (lc 1, lp 2: 31960 bytes)",
          "RAM needed        up to physical " + hex(workspace + 31960 - 0x80000000) +
              " (the workspace's end)"}) {
        // Each line is searched for on its own, so other output and the order of the lines do not
        // matter, but the spacing within a line does.
        EXPECT_NE(l.result.out.find(line), std::string::npos) << line << " in:\n" << l.result.out;
    }
}

} // namespace
