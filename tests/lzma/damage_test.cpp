// Truncated and corrupted streams. Built into the sanitized test program:
// input and output sit in heap blocks of exactly their sizes, so any read
// past the input or access outside the output area stops the test.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"
#include "tests/lzma/test_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using lzma_test::canary;
using lzma_test::decode;

// A small real stream: 8 KiB from the code of a MIPS libc, with an exact size.
struct small_stream {
    std::uint8_t properties;
    bytes range_coded;
    bytes content;
};

small_stream make_small_stream(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb)
{
    const bytes library = lzma_test::read_file(lzma_test::mips_library("libc.so.6"));
    constexpr std::size_t offset = 0x40000;
    constexpr std::size_t size = 8192;
    const bytes content(library.begin() + offset, library.begin() + offset + size);
    const bytes stream = lzma_test::liblzma_compress(content, lc, lp, pb, 6);
    return {stream[0], bytes(stream.begin() + lzma_header_size, stream.end()), content};
}

// What an area may hold after a failed decode: the true output up to some
// point, and the untouched fill after it.
bool is_prefix_then_canary(const bytes& area, const bytes& content)
{
    const auto diverge = std::mismatch(area.begin(), area.end(), content.begin()).first;
    return std::all_of(diverge, area.end(), [](std::uint8_t b) { return b == canary; });
}

// Every cut fails until the input holds every byte the decode needs, and
// from there on decodes the whole content.
TEST(LzmaDamage, EveryCutPoint)
{
    for (const auto& [lc, lp, pb] : {std::tuple{3u, 0u, 2u}, std::tuple{1u, 2u, 2u}}) {
        SCOPED_TRACE(testing::Message() << "lc " << lc << " lp " << lp << " pb " << pb);
        const small_stream s = make_small_stream(lc, lp, pb);
        const auto size = static_cast<std::uint32_t>(s.content.size());
        bool complete = false;
        for (std::size_t cut = 0; cut <= s.range_coded.size(); ++cut) {
            SCOPED_TRACE(cut);
            const bytes input(s.range_coded.begin(), s.range_coded.begin() + cut);
            const auto run = decode(input, s.properties, size);
            if (run.result == lzma_ok) {
                complete = true;
                ASSERT_TRUE(run.area == s.content);
            } else {
                ASSERT_FALSE(complete) << "a longer input failed after a shorter one decoded";
                ASSERT_EQ(run.result, lzma_data_error);
                ASSERT_TRUE(is_prefix_then_canary(run.area, s.content));
            }
        }
        EXPECT_TRUE(complete);
    }
}

// Single bit flips all over the range-coded data: each decode ends in ok or
// data error, within its buffers.
TEST(LzmaDamage, SingleBitFlips)
{
    const small_stream s = make_small_stream(3, 0, 2);
    const auto size = static_cast<std::uint32_t>(s.content.size());
    const std::size_t bits = s.range_coded.size() * 8;
    constexpr std::size_t flips = 3000;
    for (std::size_t i = 0; i < flips; ++i) {
        const std::size_t bit = i * bits / flips;
        SCOPED_TRACE(bit);
        bytes input = s.range_coded;
        input[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto run = decode(input, s.properties, size);
        ASSERT_TRUE(run.result == lzma_ok || run.result == lzma_data_error);
    }
}

// lc + lp = 12 uses the whole workspace: flips in a random symbol stream, and
// plain noise, must stay inside it as well.
TEST(LzmaDamage, FlipsAndNoiseWithTheLargestWorkspace)
{
    constexpr std::uint8_t properties = lzma_test::properties_byte(8, 4, 4);
    lzma_test::test_encoder encoder(8, 4, 4);
    std::mt19937 rng(99);
    lzma_test::random_symbols(encoder, rng, 400);
    const auto size = static_cast<std::uint32_t>(encoder.content().size());
    const bytes coded = encoder.finish();
    for (int i = 0; i < 60; ++i) {
        bytes input = coded;
        const std::size_t bit = rng() % (input.size() * 8);
        input[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        SCOPED_TRACE(bit);
        const auto run = decode(input, properties, size);
        ASSERT_TRUE(run.result == lzma_ok || run.result == lzma_data_error);
    }
    for (int i = 0; i < 60; ++i) {
        bytes noise(1 + rng() % 2000);
        std::generate(noise.begin(), noise.end(),
                      [&rng] { return static_cast<std::uint8_t>(rng()); });
        const auto run = decode(noise, properties, 1 + rng() % 50000);
        ASSERT_TRUE(run.result == lzma_ok || run.result == lzma_data_error);
    }
}

} // namespace
