// LZMA stream decoding: the stream globals and header reader, the properties
// check, and the decoder that unpacks the kernel in place.
//
// The main sequence calls, in order: lzma_read_header, lzma_decode_properties,
// then lzma_decode over the bytes that follow the 13-byte header.
#pragma once

#include <cstdint>

enum lzma_result {
    lzma_ok,
    lzma_bad_properties,
    lzma_data_error,
};

// lc, lp and pb of the stream, and where its probability cells live.
struct lzma_state_record {
    std::uint32_t lc;
    std::uint32_t lp;
    std::uint32_t pb;
    std::uint32_t* probs;
};

constexpr std::uint32_t lzma_header_size = 13;
// The largest properties byte plus one: 9 values of lc, 5 of lp, 5 of pb.
constexpr std::uint32_t lzma_properties_limit = 9 * 5 * 5;

// Number of 32-bit probability cells that a stream with lc and lp needs.
constexpr std::uint32_t lzma_cell_count(std::uint32_t lc, std::uint32_t lp)
{
    return 0x736 + (0x300u << (lc + lp));
}

extern "C" {

// Global words 0 to 5 (placed by boot/loader.ld.S).
extern std::uint32_t stream_remaining;
extern const std::uint8_t* stream_cursor;
extern lzma_state_record lzma_decoder_state;

} // extern "C"

// Takes the next stream byte; moves stream_cursor and stream_remaining on.
std::uint32_t stream_get_byte();

// Takes the 13 header bytes, stores kernel_size, returns the properties byte.
std::uint32_t lzma_read_header();

// Splits the properties byte into lzma_decoder_state, or refuses it.
[[nodiscard]] lzma_result lzma_decode_properties(std::uint32_t properties);

// Points decoder_state.probs at workspace_start and sets every cell to 0x400.
void lzma_init_probs(lzma_state_record& decoder_state);

// Unpacks at most output_size bytes from input_size range-coded bytes.
[[nodiscard]] lzma_result lzma_decode(lzma_state_record& decoder_state, const std::uint8_t* input,
                                      std::uint32_t input_size, std::uint8_t* output,
                                      std::uint32_t output_size);
