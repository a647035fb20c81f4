// Differential tests on real MIPS32 binaries: streams written by liblzma and
// by the lzma_alone command, over several lc, lp and pb, decoded the way the
// main sequence does (header, properties, decode) and compared byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"
#include "tests/lzma/test_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using lzma_test::properties_byte;

struct settings {
    const char* name;
    const char* library; // in the cross toolchain's lib folder
    std::uint32_t lc, lp, pb;
    std::uint32_t preset; // liblzma only
    const char* extra;    // lzma_alone only: further switches
};

void PrintTo(const settings& s, std::ostream* os)
{
    *os << s.name;
}

void expect_decodes_to(const bytes& stream, const bytes& original)
{
    const auto run = lzma_test::decode_stream(stream);
    EXPECT_EQ(kernel_size, original.size());
    EXPECT_EQ(run.result, lzma_ok);
    ASSERT_EQ(run.area.size(), original.size());
    EXPECT_TRUE(run.area == original) << "the output differs from the input";
}

class LiblzmaStreams : public testing::TestWithParam<settings> {};

// liblzma allows lc + lp up to 4 only.
const settings liblzma_settings[] = {
    {"libc_lc3_lp0_pb2", "libc.so.6", 3, 0, 2, 6, ""},
    {"libc_lc1_lp2_pb2", "libc.so.6", 1, 2, 2, 6, ""},
    {"libc_lc0_lp4_pb0_fast", "libc.so.6", 0, 4, 0, 1, ""},
    {"libc_lc4_lp0_pb4", "libc.so.6", 4, 0, 4, 3, ""},
    {"libstdcxx_lc0_lp0_pb0", "libstdc++.so.6", 0, 0, 0, 6, ""},
    {"libstdcxx_lc2_lp2_pb1", "libstdc++.so.6", 2, 2, 1, 2, ""},
};

TEST_P(LiblzmaStreams, DecodeToTheInput)
{
    const settings& s = GetParam();
    const bytes original = lzma_test::read_file(lzma_test::mips_library(s.library));
    const bytes stream = lzma_test::liblzma_compress(original, s.lc, s.lp, s.pb, s.preset);
    ASSERT_EQ(stream[0], properties_byte(s.lc, s.lp, s.pb));
    expect_decodes_to(stream, original);
}

INSTANTIATE_TEST_SUITE_P(Lzma, LiblzmaStreams, testing::ValuesIn(liblzma_settings),
                         [](const auto& info) { return std::string(info.param.name); });

class LzmaAloneStreams : public testing::TestWithParam<settings> {};

// lzma_alone takes every lc, lp and pb; with -eos it writes an all-ones size
// and an end marker, without it the size and no marker.
const settings lzma_alone_settings[] = {
    {"libc_lc1_lp2_pb2_d23", "libc.so.6", 1, 2, 2, 0, "-d23"},
    {"libc_lc8_lp4_pb4", "libc.so.6", 8, 4, 4, 0, "-eos"},
    {"libc_lc8_lp0_pb0", "libc.so.6", 8, 0, 0, 0, "-a0"},
    {"libc_lc0_lp4_pb0", "libc.so.6", 0, 4, 0, 0, "-eos -mfhc4"},
    {"libc_lc3_lp0_pb4_fast", "libc.so.6", 3, 0, 4, 0, "-a0 -fb273 -eos"},
    {"libstdcxx_lc5_lp3_pb2", "libstdc++.so.6", 5, 3, 2, 0, "-d20"},
};

TEST_P(LzmaAloneStreams, DecodeToTheInput)
{
    const settings& s = GetParam();
    ASSERT_EQ(std::system("command -v lzma_alone >/dev/null 2>&1"), 0)
        << "lzma_alone is not on PATH: install the lzma-alone package (make deps)";
    const std::string input = lzma_test::mips_library(s.library);
    const std::string output =
        testing::TempDir() + "kestrin-lzma-" + std::to_string(getpid()) + "-" + s.name + ".lzma";
    const std::string command = "lzma_alone e '" + input + "' '" + output + "' -lc" +
                                std::to_string(s.lc) + " -lp" + std::to_string(s.lp) + " -pb" +
                                std::to_string(s.pb) + " " + s.extra + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    bytes stream = lzma_test::read_file(output);
    std::filesystem::remove(output);
    const bytes original = lzma_test::read_file(input);
    ASSERT_EQ(stream.at(0), properties_byte(s.lc, s.lp, s.pb));
    lzma_test::patch_size(stream, original.size());
    expect_decodes_to(stream, original);
}

INSTANTIATE_TEST_SUITE_P(Lzma, LzmaAloneStreams, testing::ValuesIn(lzma_alone_settings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
