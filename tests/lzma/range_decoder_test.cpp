// The range decoder's operations on records set up by hand: the start bytes,
// normalisation at the 2^24 edge, cell saturation, direct bits on corrupt
// values, and which cells the bit trees touch.
#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "lzma/lzma.h"
#include "lzma/range_decoder.h"

namespace {

using bytes = std::vector<std::uint8_t>;

range_decoder record(std::uint32_t range, std::uint32_t code, const bytes& input)
{
    return {range, code, input.data(), input.data() + input.size()};
}

TEST(LzmaRangeDecoder, StartTakesFiveBytesAndIgnoresTheFirst)
{
    for (const std::uint8_t first : {0x00, 0x7F, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(first));
        const bytes input = {first, 0x12, 0x34, 0x56, 0x78, 0x9A};
        range_decoder rc;
        ASSERT_EQ(rc_init(rc, input.data(), static_cast<std::uint32_t>(input.size())), lzma_ok);
        EXPECT_EQ(rc.code, 0x12345678u);
        EXPECT_EQ(rc.range, 0xFFFFFFFFu);
        EXPECT_EQ(rc.input_cursor, input.data() + 5);
        EXPECT_EQ(rc.input_end, input.data() + input.size());
    }
    const bytes input = {0, 1, 2, 3, 4};
    for (std::uint32_t size = 0; size < 5; ++size) {
        SCOPED_TRACE(size);
        range_decoder rc;
        EXPECT_EQ(rc_init(rc, input.data(), size), lzma_data_error);
        EXPECT_EQ(rc.input_cursor, input.data() + size) << "read up to the end, never past it";
    }
}

TEST(LzmaRangeDecoder, NormalisesBelowTwoToThe24Only)
{
    const bytes one = {0xAB};
    const bytes none = {};

    range_decoder at_top = record(rc_top, 0x00123456, none);
    EXPECT_EQ(rc_normalize(at_top), lzma_ok) << "2^24 needs no byte";
    EXPECT_EQ(at_top.range, rc_top);
    EXPECT_EQ(at_top.code, 0x00123456u);

    range_decoder below = record(rc_top - 1, 0x00123456, one);
    EXPECT_EQ(rc_normalize(below), lzma_ok);
    EXPECT_EQ(below.range, (rc_top - 1) << 8);
    EXPECT_EQ(below.code, 0x123456ABu);
    EXPECT_EQ(below.input_cursor, one.data() + 1);

    range_decoder empty = record(rc_top - 1, 0x00123456, none);
    EXPECT_EQ(rc_normalize(empty), lzma_data_error);
    EXPECT_EQ(empty.range, rc_top - 1);
    EXPECT_EQ(empty.code, 0x00123456u);
}

// A decision that needs a byte the input lacks is not taken: the cell keeps
// its value.
TEST(LzmaRangeDecoder, BitAtTheInputEndLeavesTheCell)
{
    const bytes none = {};
    range_decoder rc = record(rc_top - 1, 0, none);
    std::uint32_t cell = 0x400;
    std::uint32_t bit = 7;
    EXPECT_EQ(rc_decode_bit(rc, &cell, bit), lzma_data_error);
    EXPECT_EQ(cell, 0x400u);
}

// Code 0 always decodes 0s and code = range - 1 always 1s (fed with 00 and FF
// bytes respectively); the cell then rises to 2017, or falls to 31, and stays.
TEST(LzmaRangeDecoder, CellsSaturateAt2017And31)
{
    struct saturation_case {
        std::uint8_t feed;
        std::uint32_t bit, cell;
    };
    for (const auto& c : {saturation_case{0x00, 0, 2017}, saturation_case{0xFF, 1, 31}}) {
        SCOPED_TRACE(c.bit);
        const bytes input(400, c.feed);
        range_decoder rc = record(0xFFFFFFFF, c.bit == 0 ? 0 : 0xFFFFFFFE, input);
        std::uint32_t cell = 0x400;
        for (int i = 0; i < 1000; ++i) {
            std::uint32_t bit;
            ASSERT_EQ(rc_decode_bit(rc, &cell, bit), lzma_ok);
            ASSERT_EQ(bit, c.bit);
        }
        EXPECT_EQ(cell, c.cell);
    }
}

// Direct bits compare code with the halved range as unsigned numbers, also
// when corrupt data has left code far above range.
TEST(LzmaRangeDecoder, DirectBitsAreUnsignedComparisons)
{
    struct direct_case {
        const char* name;
        std::uint32_t code, value, code_after;
    };
    const direct_case cases[] = {
        {"code inside the range", 0x50000000, 0b1010, 0x00000000},
        {"code above twice the range", 0xFFFFFFFF, 0b1111, 0x87FFFFFF},
    };
    const bytes none = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        range_decoder rc = record(0x80000000, c.code, none);
        std::uint32_t value;
        ASSERT_EQ(rc_decode_direct_bits(rc, 4, value), lzma_ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(rc.code, c.code_after);
        EXPECT_EQ(rc.range, 0x08000000u);
    }
}

// Both tree walks read and update the same cells 1 to 2^count - 1 and differ
// only in the order the bits enter the value. Cell 0 is never read: giving it
// 0 (every bit a 1) or 2047 (nearly every bit a 0) changes nothing.
TEST(LzmaRangeDecoder, TreesWalkTheSameCellsAndNeverCellZero)
{
    std::mt19937 rng(3);
    for (const std::uint32_t count : {1u, 3u, 4u, 6u, 8u}) {
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(testing::Message() << "count " << count << " round " << round);
            bytes input(16);
            std::generate(input.begin(), input.end(), [&rng] { return rng(); });
            std::array<std::uint32_t, 256> cells;
            std::generate(cells.begin(), cells.end(), [&rng] { return 31 + rng() % 1987; });
            const range_decoder start = record(0xFFFFFFFF, rng() >> 1, input);

            struct walk {
                range_decoder rc;
                std::array<std::uint32_t, 256> cells;
                std::uint32_t value;
            };
            const auto run = [&](bool reverse, std::uint32_t cell0) {
                walk w = {start, cells, 0};
                w.cells[0] = cell0;
                const lzma_result result =
                    reverse ? rc_decode_reverse_bit_tree(w.rc, w.cells.data(), count, w.value)
                            : rc_decode_bit_tree(w.rc, w.cells.data(), count, w.value);
                EXPECT_EQ(result, lzma_ok);
                EXPECT_EQ(w.cells[0], cell0);
                w.cells[0] = 0;
                return w;
            };
            const walk forward = run(false, 0);
            const walk reverse = run(true, 0);
            for (const walk& other : {run(false, 2047), run(true, 2047)}) {
                EXPECT_EQ(other.rc.range, forward.rc.range);
                EXPECT_TRUE(other.cells == forward.cells);
            }
            EXPECT_EQ(run(false, 2047).value, forward.value);
            EXPECT_EQ(run(true, 2047).value, reverse.value);

            ASSERT_LT(forward.value, 1u << count);
            std::uint32_t reversed = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                reversed |= ((forward.value >> i) & 1) << (count - 1 - i);
            }
            EXPECT_EQ(reverse.value, reversed);
            EXPECT_TRUE(reverse.cells == forward.cells);
            EXPECT_EQ(reverse.rc.range, forward.rc.range);
            EXPECT_EQ(reverse.rc.code, forward.rc.code);
        }
    }
}

} // namespace
