// The stream reader: stream_get_byte, the 13-byte header and kernel_size,
// the properties check and split, and the filling of the probability cells.
#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"

namespace {

using header = std::array<std::uint8_t, lzma_header_size>;

// One header with the values the reader must take from it: properties is byte 0, and kernel_size
// is bytes 5 to 8 with the lowest byte first.
struct header_case {
    const char* name;
    header bytes;
    std::uint32_t properties;
    std::uint32_t kernel_size;
};

// The bytes 70 46 71 00 give 0x714670. The rows vary the dictionary size (bytes 1 to 4) and the
// high size word (bytes 9 to 12), neither of which may change a result or be refused here.
const header_case header_cases[] = {
    {"the image's header",
     {0x6D, 0x00, 0x00, 0x80, 0x00, 0x70, 0x46, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00},
     109,
     0x714670},
    {"dictionary size 0",
     {0x6D, 0x00, 0x00, 0x00, 0x00, 0x70, 0x46, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00},
     109,
     0x714670},
    {"dictionary size 1",
     {0x6D, 0x01, 0x00, 0x00, 0x00, 0x70, 0x46, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00},
     109,
     0x714670},
    {"dictionary size all ones",
     {0x6D, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x46, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00},
     109,
     0x714670},
    {"non-zero high size word",
     {0x6D, 0x00, 0x00, 0x80, 0x00, 0x70, 0x46, 0x71, 0x00, 0x01, 0x00, 0x00, 0x00},
     109,
     0x714670},
    {"high size word all ones",
     {0x5D, 0x00, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},
     0x5D,
     0x04030201},
    {"size 0, stored unchanged",
     {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     0,
     0},
    {"all-ones size, stored unchanged",
     {0x5D, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     0x5D,
     0xFFFFFFFF},
    {"a refused properties byte is still only returned",
     {0xFF, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     0xFF,
     0x10},
};

TEST(LzmaHeader, ReadsThirteenBytesAndKernelSize)
{
    for (const auto& c : header_cases) {
        SCOPED_TRACE(c.name);
        // One byte in front, so that the header starts at an odd address,
        // and some range-coded bytes after it that the reader must not take.
        std::vector<std::uint8_t> image = {0xEE};
        image.insert(image.end(), c.bytes.begin(), c.bytes.end());
        image.insert(image.end(), {0x00, 0x11, 0x22});
        const std::uint8_t* const start = image.data() + 1;
        const auto length = static_cast<std::uint32_t>(image.size() - 1);
        // The reader takes its input from these two globals, so they have to be set together
        // before each call.
        stream_cursor = start;
        stream_remaining = length;
        // Several rows in a row expect 0x714670, so without this reset a reader that never wrote
        // kernel_size would pass on the value left by the row before.
        kernel_size = 0xDEADBEEF;

        EXPECT_EQ(lzma_read_header(), c.properties);
        EXPECT_EQ(kernel_size, c.kernel_size);
        EXPECT_EQ(stream_cursor, start + lzma_header_size);
        // Cursor and count must move by the same 13 bytes: of the 16 after the front byte, 3
        // remain.
        EXPECT_EQ(stream_remaining, length - lzma_header_size);
    }
}

TEST(LzmaHeader, GetByteIsUnsignedAndMovesBothGlobals)
{
    const std::uint8_t bytes[] = {0xFF, 0x80, 0x00};
    stream_cursor = bytes;
    stream_remaining = 3;
    // 0xFF and 0x80 have the top bit set, so a read through a signed char would give 0xFFFFFFFF
    // here instead of 0xFF.
    EXPECT_EQ(stream_get_byte(), 0xFFu);
    EXPECT_EQ(stream_get_byte(), 0x80u);
    EXPECT_EQ(stream_cursor, bytes + 2);
    EXPECT_EQ(stream_remaining, 1u);
    EXPECT_EQ(stream_get_byte(), 0x00u);
    EXPECT_EQ(stream_remaining, 0u);
}

struct split_case {
    std::uint32_t properties, lc, lp, pb;
};

// Named cases at the corners of each field; every other byte below 225 is
// checked against the definition (pb * 5 + lp) * 9 + lc below.
const split_case split_cases[] = {
    {0, 0, 0, 0},  {8, 8, 0, 0},  {9, 0, 1, 0},   {44, 8, 4, 0},
    {45, 0, 0, 1}, {93, 3, 0, 2}, {109, 1, 2, 2}, {224, 8, 4, 4},
};

TEST(LzmaProperties, SplitsAcceptedBytes)
{
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.properties);
        // 99 is out of range for all three fields, so a field that the split forgets to write
        // shows up.
        lzma_decoder_state = {99, 99, 99, nullptr};
        ASSERT_EQ(lzma_decode_properties(c.properties), lzma_ok);
        EXPECT_EQ(lzma_decoder_state.lc, c.lc);
        EXPECT_EQ(lzma_decoder_state.lp, c.lp);
        EXPECT_EQ(lzma_decoder_state.pb, c.pb);
    }
    // The three loops give 5 * 5 * 9 = 225 values, each byte from 0 to 224 once. For example pb 2,
    // lp 2, lc 1 gives (2 * 5 + 2) * 9 + 1 = 109.
    for (std::uint32_t pb = 0; pb < 5; ++pb) {
        for (std::uint32_t lp = 0; lp < 5; ++lp) {
            for (std::uint32_t lc = 0; lc < 9; ++lc) {
                const std::uint32_t properties = (pb * 5 + lp) * 9 + lc;
                SCOPED_TRACE(properties);
                ASSERT_EQ(lzma_decode_properties(properties), lzma_ok);
                EXPECT_EQ(lzma_decoder_state.lc, lc);
                EXPECT_EQ(lzma_decoder_state.lp, lp);
                EXPECT_EQ(lzma_decoder_state.pb, pb);
            }
        }
    }
}

// 224 is the largest byte the formula can give (pb 4, lp 4, lc 8), so 225 to 255 have no valid
// split.
TEST(LzmaProperties, RefusesFrom225AndLeavesTheStateAlone)
{
    std::uint32_t sentinel_cell = 0;
    for (std::uint32_t properties = 225; properties <= 255; ++properties) {
        SCOPED_TRACE(properties);
        // Three different numbers and a real address, set anew for each byte, so that a partial
        // write or a swap of fields before the refusal is noticed.
        lzma_decoder_state = {5, 6, 7, &sentinel_cell};
        EXPECT_EQ(lzma_decode_properties(properties), lzma_bad_properties);
        EXPECT_EQ(lzma_decoder_state.lc, 5u);
        EXPECT_EQ(lzma_decoder_state.lp, 6u);
        EXPECT_EQ(lzma_decoder_state.pb, 7u);
        EXPECT_EQ(lzma_decoder_state.probs, &sentinel_cell);
    }
}

// The workspace in the host build holds exactly the cells of lc + lp = 12.
constexpr std::uint32_t workspace_cells = lzma_cell_count(8, 4);

TEST(LzmaInitProbs, FillsExactlyTheCellCountWith0x400)
{
    struct cells_case {
        std::uint32_t lc, lp, count;
    };
    // Each count is 1846 + 768 * 2^(lc + lp): lc 1, lp 2 gives 1846 + 768 * 8 = 7990. Only the sum
    // matters, so lc 3, lp 0 gives the same count, and pb plays no part.
    const cells_case cases[] = {
        {0, 0, 2614}, {1, 2, 7990}, {3, 0, 7990}, {4, 4, 198454}, {8, 4, 3147574}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lc " << c.lc << " lp " << c.lp);
        ASSERT_EQ(lzma_cell_count(c.lc, c.lp), c.count);
        // The whole workspace is overwritten for each case; otherwise cells that an earlier case
        // set to 0x400 would hide a fill that stops short.
        std::fill(workspace_start, workspace_start + workspace_cells, 0xCAFEF00Du);
        lzma_state_record state = {c.lc, c.lp, 4, nullptr};
        lzma_init_probs(state);
        EXPECT_EQ(state.probs, workspace_start);
        EXPECT_EQ(state.lc, c.lc);
        EXPECT_EQ(state.lp, c.lp);
        EXPECT_EQ(state.pb, 4u);
        const auto is = [](std::uint32_t value) {
            return [value](std::uint32_t cell) { return cell == value; };
        };
        EXPECT_TRUE(std::all_of(workspace_start, workspace_start + c.count, is(0x400)));
        // Cells past the count must still hold the pattern. For lc 8, lp 4 this range is empty and
        // the check holds trivially.
        EXPECT_TRUE(std::all_of(workspace_start + c.count, workspace_start + workspace_cells,
                                is(0xCAFEF00D)));
    }
}

} // namespace
