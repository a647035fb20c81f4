// The compressed stream reader: the byte reader over the stream globals, the
// 13-byte header (properties byte, dictionary size, 64-bit unpacked size)
// and the check and split of the properties byte into lc, lp and pb.
#include <cstdint>

#include "boot/layout.h"
#include "lzma/lzma.h"

namespace {

// Header bytes 0 to 4: the properties byte and the dictionary size. The
// dictionary size is never used: the decoder's window is the whole output.
constexpr std::uint32_t properties_block_size = 5;
constexpr std::uint32_t size_word_bytes = 4;

// The properties byte is (pb * 5 + lp) * 9 + lc.
constexpr std::uint32_t lc_values = 9;
constexpr std::uint32_t lp_values = 5;
constexpr std::uint32_t pb_step = lc_values * lp_values;

} // namespace

// No test of stream_remaining: the header reader is the only caller and the
// image always holds the 13 header bytes.
std::uint32_t stream_get_byte()
{
    --stream_remaining;
    const std::uint32_t byte = *stream_cursor;
    ++stream_cursor;
    return byte;
}

std::uint32_t lzma_read_header()
{
    std::uint8_t properties_block[properties_block_size];
    for (std::uint32_t i = 0; i < properties_block_size; ++i) {
        properties_block[i] = static_cast<std::uint8_t>(stream_get_byte());
    }

    // Byte by byte, least significant first: the stream may start at any
    // address, so the word is never loaded whole.
    std::uint32_t size = 0;
    for (std::uint32_t i = 0; i < size_word_bytes; ++i) {
        size |= stream_get_byte() << (8 * i);
    }
    kernel_size = size;

    // The high size word: a kernel that fits below the loader has 0 here.
    for (std::uint32_t i = 0; i < size_word_bytes; ++i) {
        stream_get_byte();
    }
    return properties_block[0];
}

// Repeated subtraction rather than division: at most four steps each, and no
// divide instruction or division routine is ever needed.
lzma_result lzma_decode_properties(std::uint32_t properties)
{
    if (properties >= lzma_properties_limit) {
        return lzma_bad_properties;
    }
    std::uint32_t rest = properties;
    std::uint32_t pb = 0;
    while (rest >= pb_step) {
        rest -= pb_step;
        ++pb;
    }
    std::uint32_t lp = 0;
    while (rest >= lc_values) {
        rest -= lc_values;
        ++lp;
    }
    lzma_decoder_state.pb = pb;
    lzma_decoder_state.lp = lp;
    lzma_decoder_state.lc = rest;
    return lzma_ok;
}
