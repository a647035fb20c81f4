// 'kestrin-pack compress': real MIPS code through the tool and back
// through liblzma's own .lzma decoder, the header that each set of options
// gives, and the kernels and options it refuses.
#include <gtest/gtest.h>
#include <lzma.h>
#include <string>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"

namespace {

using pack::bytes;

// Its code, cut out of the ELF file as a raw image (the tool refuses an ELF
// file as a kernel).
constexpr const char* mips_library = "/usr/mipsel-linux-gnu/lib/libc.so.6";

// liblzma's .lzma decoder, a different path from the raw decoder that the
// tool checks with; it takes the size in the header and an end marker.
bytes decode_alone(const bytes& stream, std::size_t expected_size)
{
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_decoder(&s, UINT64_MAX), LZMA_OK);
    bytes out(expected_size + 1); // one spare byte, to see a decoder run long
    s.next_in = stream.data();
    s.avail_in = stream.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

TEST(compress, a_mips_binary_round_trip)
{
    if (!pack_test::exists(mips_library)) {
        GTEST_SKIP() << mips_library << " is not installed (g++-mipsel-linux-gnu brings it)";
    }
    const pack_test::scratch dir;
    const std::string mips_binary = dir.path("libc code.bin");
    const auto cut = pack_test::run(
        {"mipsel-linux-gnu-objcopy", "-O", "binary", "-j", ".text", mips_library, mips_binary});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const bytes kernel = pack_test::read_file(mips_binary);
    const auto r = pack_test::pack_tool({"compress", mips_binary, "-o", dir.path("k.lzma")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bytes s = pack_test::read_file(dir.path("k.lzma"));
    EXPECT_EQ(s[0], 0x6D) << "lc 1, lp 2, pb 2: (2 * 5 + 2) * 9 + 1 = 109";
    EXPECT_EQ(pack::get32(s, 1), 8u << 20) << "8 MiB dictionary";
    EXPECT_EQ(pack::get64(s, 5), kernel.size()) << "the exact size, high word 0";
    EXPECT_EQ(decode_alone(s, kernel.size()), kernel);

    // It says what it did: both paths, both sizes, the properties.
    for (const std::string& part :
         {mips_binary, dir.path("k.lzma"), std::to_string(kernel.size()) + " bytes",
          std::to_string(s.size()) + " bytes", std::string("lc 1, lp 2, pb 2"),
          std::string("dictionary 8388608 bytes"), std::string("preset 9e")}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in:\n" << r.out;
    }
}

struct options_case {
    const char* what;
    std::vector<std::string> options;
    std::uint8_t properties;
    std::uint32_t dictionary;
};

const options_case options_cases[] = {
    {"defaults", {}, 0x6D, 8u << 20},
    {"lc 0, lp 0, pb 0", {"--lc", "0", "--lp", "0", "--pb", "0"}, 0, 8u << 20},
    {"lc 4, lp 0, pb 4, inline values", {"--lc=4", "--lp=0", "--pb=4"}, 4 * 45 + 4, 8u << 20},
    {"lc 0, lp 4: (2 * 5 + 4) * 9 + 0", {"--lc", "0", "--lp", "4"}, 126, 8u << 20},
    {"dictionary in KiB", {"--dict", "64K"}, 0x6D, 64u << 10},
    {"dictionary 3 MiB, stored as it is", {"--dict", "3MiB"}, 0x6D, 3u << 20},
    {"dictionary 5000: the header rounds up to 2^n or 3 x 2^(n-1)", {"--dict", "5000"}, 0x6D, 6144},
    {"smallest dictionary, fastest preset", {"--dict", "0x1000", "--preset", "0"}, 0x6D, 4096},
    {"preset 6e", {"--preset", "6e"}, 0x6D, 8u << 20},
};

TEST(compress, options_set_the_header)
{
    const pack_test::scratch dir;
    const bytes kernel = pack_test::noise(20000, 5);
    pack_test::write_file(dir.path("kernel"), kernel);
    for (const options_case& c : options_cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"compress", dir.path("kernel"), "-o", dir.path("k.lzma")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = pack_test::pack_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes s = pack_test::read_file(dir.path("k.lzma"));
        EXPECT_EQ(s[0], c.properties);
        EXPECT_EQ(pack::get32(s, 1), c.dictionary);
        EXPECT_EQ(pack::get64(s, 5), kernel.size());
        EXPECT_EQ(decode_alone(s, kernel.size()), kernel);
    }
}

TEST(compress, the_largest_kernel)
{
    // 0x1FFF000 zero bytes: the kernel that ends exactly at the link address.
    const pack_test::scratch dir;
    pack_test::write_file(dir.path("kernel"), bytes(0x1FFF000, 0));
    const auto r = pack_test::pack_tool(
        {"compress", dir.path("kernel"), "-o", dir.path("k.lzma"), "--preset", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pack::get64(pack_test::read_file(dir.path("k.lzma")), 5), 0x1FFF000u);
}

struct refusal_case {
    const char* what;
    std::size_t kernel_size; // bytes written to the kernel file
    std::vector<std::string> options;
    int status;
    std::string message; // after "kestrin-pack: "; KERNEL stands for the kernel's path
};

const refusal_case refusal_cases[] = {
    {"empty kernel", 0, {}, 1, "KERNEL: kernel is empty (at least 1 byte)"},
    {"kernel one byte above the room below the loader",
     0x1FFF001,
     {},
     1,
     "KERNEL: kernel is 33550337 bytes, too large for the room below the loader (at most "
     "0x1FFF000)"},
    {"lc 5",
     100,
     {"--lc", "5"},
     2,
     "--lc 5 is not a number from 0 to 4 (see kestrin-pack compress --help)"},
    {"lc + lp = 5",
     100,
     {"--lc", "3", "--lp", "2"},
     2,
     "lc + lp is 5 (liblzma allows 4) (see kestrin-pack compress --help)"},
    {"pb 5",
     100,
     {"--pb", "5"},
     2,
     "--pb 5 is not a number from 0 to 4 (see kestrin-pack compress --help)"},
    {"negative lp",
     100,
     {"--lp", "-1"},
     2,
     "--lp -1 is not a number from 0 to 4 (see kestrin-pack compress --help)"},
    {"dictionary below 4 KiB",
     100,
     {"--dict", "4095"},
     2,
     "--dict 4095 is not a number from 4096 to 1610612736, nor one with K, KiB, M or MiB "
     "in that range (see kestrin-pack compress --help)"},
    {"dictionary with an unknown unit",
     100,
     {"--dict", "8G"},
     2,
     "--dict 8G is not a number from 4096 to 1610612736, nor one with K, KiB, M or MiB "
     "in that range (see kestrin-pack compress --help)"},
    {"preset 10",
     100,
     {"--preset", "10"},
     2,
     "--preset 10 is not a preset from 0 to 9, with or without e (see kestrin-pack compress "
     "--help)"},
    {"preset e alone",
     100,
     {"--preset", "e"},
     2,
     "--preset e is not a preset from 0 to 9, with or without e (see kestrin-pack compress "
     "--help)"},
    {"unknown option",
     100,
     {"--level", "9"},
     2,
     "unknown option --level (see kestrin-pack compress --help)"},
    {"option without its value",
     100,
     {"--lc"},
     2,
     "--lc needs a value (see kestrin-pack compress --help)"},
    {"option twice",
     100,
     {"--lc", "1", "--lc", "2"},
     2,
     "--lc given twice (see kestrin-pack compress --help)"},
    {"two kernels", 100, {"second"}, 2, "expects one KERNEL (see kestrin-pack compress --help)"},
};

TEST(compress, refusals_leave_no_stream)
{
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        const pack_test::scratch dir;
        const std::string kernel = dir.path("kernel");
        pack_test::write_file(kernel, pack_test::noise(c.kernel_size, 1));
        std::vector<std::string> args = {"compress", kernel, "-o", dir.path("k.lzma")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = pack_test::pack_tool(args);
        std::string message = c.message;
        if (message.rfind("KERNEL", 0) == 0) {
            message.replace(0, 6, kernel);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "kestrin-pack: " + message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"kernel"});
    }
}

TEST(compress, missing_output_option)
{
    const pack_test::scratch dir;
    pack_test::write_file(dir.path("kernel"), bytes(10, 1));
    const auto r = pack_test::pack_tool({"compress", dir.path("kernel")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrin-pack: missing -o (see kestrin-pack compress --help)\n");
}

} // namespace
