// Truncated and corrupted streams. Built into the sanitized test program:
// input and output sit in heap blocks of exactly their sizes, so any read
// past the input or access outside the output area stops the test. Beyond
// that, damage may change only what the decoder writes after it reads the
// damaged byte, and what it writes from there must be what liblzma makes of
// the same damaged stream, as far as both get.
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

// How much of an area a decode surely wrote: output is written in order, so
// everything up to its last byte that is not the fill; a fill-valued byte
// after that may be output or fill.
std::size_t surely_written(const lzma_test::decode_run& run)
{
    const auto last = std::find_if(run.area.rbegin(), run.area.rend(),
                                   [](std::uint8_t b) { return b != canary; });
    return static_cast<std::size_t>(run.area.rend() - last);
}

// What the decoder must still get right when range-coded byte `damaged` is
// changed: everything it wrote before it first read that byte. A decode of
// the bytes before it shows how much that is: what it surely wrote, the true
// output's prefix (EveryCutPoint checks that). A cut that already decodes in
// full needs no byte from there on: then the damage changes nothing.
struct undamaged_part {
    bool whole;         // the decode never reads the damaged byte
    std::size_t length; // else, the output bytes written before it does
};

undamaged_part undamaged_before(const bytes& range_coded, std::size_t damaged,
                                std::uint8_t properties, std::uint32_t size)
{
    const bytes cut(range_coded.begin(), range_coded.begin() + damaged);
    const auto run = decode(cut, properties, size);
    if (run.result == lzma_ok) {
        return {true, run.area.size()};
    }
    return {false, surely_written(run)};
}

void expect_damage_only_after_it(const lzma_test::decode_run& run, const undamaged_part& part,
                                 const bytes& content)
{
    if (part.whole) {
        EXPECT_EQ(run.result, lzma_ok) << "damage in a byte the decode never reads changed it";
        EXPECT_TRUE(run.area == content) << "damage in a byte the decode never reads changed it";
        return;
    }
    const auto diverge =
        std::mismatch(run.area.begin(), run.area.begin() + part.length, content.begin()).first;
    EXPECT_EQ(diverge, run.area.begin() + part.length)
        << "output byte " << diverge - run.area.begin() << " differs, written before the "
        << "decode read the damaged byte (" << part.length << " bytes were)";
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
// data error, within its buffers, with the output before the flip intact.
// liblzma reads the same damaged symbols until it finds the damage (it
// almost never decodes a flipped stream in full: it also checks the range
// coder's final state), so the bytes that both deliver must agree.
TEST(LzmaDamage, SingleBitFlips)
{
    const small_stream s = make_small_stream(3, 0, 2);
    const auto size = static_cast<std::uint32_t>(s.content.size());
    const std::size_t bits = s.range_coded.size() * 8;
    constexpr std::size_t flips = 3000;
    std::size_t compared_past_the_damage = 0;
    for (std::size_t i = 0; i < flips; ++i) {
        const std::size_t bit = i * bits / flips;
        SCOPED_TRACE(bit);
        bytes input = s.range_coded;
        input[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto run = decode(input, s.properties, size);
        ASSERT_TRUE(run.result == lzma_ok || run.result == lzma_data_error);
        const undamaged_part part = undamaged_before(s.range_coded, bit / 8, s.properties, size);
        expect_damage_only_after_it(run, part, s.content);

        const lzma_test::liblzma_run reference =
            lzma_test::liblzma_decode(input, s.properties, size);
        if (reference.complete) {
            EXPECT_EQ(run.result, lzma_ok) << "liblzma decodes this damaged stream in full";
        }
        const std::size_t ours = run.result == lzma_ok ? run.area.size() : surely_written(run);
        const std::size_t both = std::min(ours, reference.output.size());
        const auto diverge =
            std::mismatch(run.area.begin(), run.area.begin() + both, reference.output.begin())
                .first;
        EXPECT_EQ(diverge, run.area.begin() + both)
            << "output byte " << diverge - run.area.begin() << " differs from liblzma's";
        if (!part.whole && both > part.length) {
            compared_past_the_damage += both - part.length;
        }
    }
    // The comparison with liblzma must reach output that the damage changed.
    EXPECT_GT(compared_past_the_damage, 0u);
}

// lc + lp = 12 uses the whole workspace: flips in a random symbol stream, and
// plain noise, must stay inside it as well. liblzma takes no such stream, so
// the flips are checked against the true output before them only. Noise has
// no true output: for it, the value of this test is the sanitizer run.
TEST(LzmaDamage, FlipsAndNoiseWithTheLargestWorkspace)
{
    constexpr std::uint8_t properties = lzma_test::properties_byte(8, 4, 4);
    lzma_test::test_encoder encoder(8, 4, 4);
    std::mt19937 rng(99);
    lzma_test::random_symbols(encoder, rng, 400);
    const bytes content = encoder.content();
    const auto size = static_cast<std::uint32_t>(content.size());
    const bytes coded = encoder.finish();
    for (int i = 0; i < 60; ++i) {
        bytes input = coded;
        const std::size_t bit = rng() % (input.size() * 8);
        input[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        SCOPED_TRACE(bit);
        const auto run = decode(input, properties, size);
        ASSERT_TRUE(run.result == lzma_ok || run.result == lzma_data_error);
        expect_damage_only_after_it(run, undamaged_before(coded, bit / 8, properties, size),
                                    content);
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
