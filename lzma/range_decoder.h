// The adaptive range decoder: its record, its start from the first five
// range-coded bytes, and the four ways of decoding bits that lengths,
// distances and literals are built from.
//
// Internal to lzma/. Every operation is forced inline: they run once per
// decoded bit, and only when all of them are inlined into the decoding loop
// can the compiler keep the record's fields in registers for the whole decode.
#pragma once

#include <cstdint>

#include "lzma/lzma.h"
#include "lzma/probability_model.h"

struct range_decoder {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* input_cursor;
    const std::uint8_t* input_end; // never read: the input ends just before it
};

// Below this the range is renormalised by shifting in one more input byte.
constexpr std::uint32_t rc_top_bits = 24;
constexpr std::uint32_t rc_top = 1u << rc_top_bits;
constexpr std::uint32_t rc_shift_bits = 8;
// The first start byte is shifted out entirely; the other four fill code.
constexpr std::uint32_t rc_start_bytes = 5;
constexpr std::uint32_t rc_initial_range = 0xFFFFFFFF;

[[nodiscard, gnu::always_inline]] inline lzma_result
rc_init(range_decoder& rc, const std::uint8_t* input, std::uint32_t input_size)
{
    rc.input_cursor = input;
    rc.input_end = input + input_size;
    rc.code = 0;
    for (std::uint32_t i = 0; i < rc_start_bytes; ++i) {
        if (rc.input_cursor == rc.input_end) {
            return lzma_data_error;
        }
        rc.code = (rc.code << rc_shift_bits) | *rc.input_cursor++;
    }
    rc.range = rc_initial_range;
    return lzma_ok;
}

// One shift always suffices: a decision taken at 2^24 or more leaves at least
// 2^23 (a direct bit) or 31 * 2^13 (an adaptive bit), so this is no loop.
// The end test comes before the read, so input_end is never dereferenced.
// range >= 2^24 is tested as a shift: on MIPS that saves loading the 32-bit
// constant before every decision.
[[nodiscard, gnu::always_inline]] inline lzma_result rc_normalize(range_decoder& rc)
{
    if ((rc.range >> rc_top_bits) != 0) {
        return lzma_ok;
    }
    if (rc.input_cursor == rc.input_end) [[unlikely]] {
        return lzma_data_error;
    }
    rc.range <<= rc_shift_bits;
    rc.code = (rc.code << rc_shift_bits) | *rc.input_cursor++;
    return lzma_ok;
}

// The product fits in 32 bits: range >> 11 is below 2^21, a cell below 2^11.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_decode_bit(range_decoder& rc, std::uint32_t* cell, std::uint32_t& bit)
{
    if (rc_normalize(rc) != lzma_ok) {
        return lzma_data_error;
    }
    std::uint32_t p = *cell;
    const std::uint32_t bound = (rc.range >> probability_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        p += (probability_total - p) >> adaptation_shift;
        bit = 0;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        p -= p >> adaptation_shift;
        bit = 1;
    }
    *cell = p;
    return lzma_ok;
}

// Equiprobable bits, first the most significant; count is at least 1. Each
// bit is a coin toss that a branch would mispredict half the time, so it is
// taken without one (on the host that is worth a seventh of the decoding
// time). The comparison stays a true unsigned one: corrupt data may leave
// code far above range, and a sign-bit shortcut would then decode other bits.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_decode_direct_bits(range_decoder& rc, std::uint32_t count, std::uint32_t& value)
{
    std::uint32_t v = 0;
    do {
        if (rc_normalize(rc) != lzma_ok) {
            return lzma_data_error;
        }
        rc.range >>= 1;
        const std::uint32_t bit = rc.code >= rc.range ? 1 : 0;
        rc.code -= rc.range & (0u - bit);
        v = (v << 1) | bit;
    } while (--count != 0);
    value = v;
    return lzma_ok;
}

// The largest tree the decoder walks (literals and the high lengths).
constexpr std::uint32_t rc_tree_bits_max = 8;

// Most significant bit first. count is a constant at every call, so the walk
// unrolls into straight-line decisions with no counter: on MIPS that saves
// about a tenth of the instructions per output byte, for some 4 KiB of code.
[[nodiscard, gnu::always_inline]] inline lzma_result rc_decode_bit_tree(range_decoder& rc,
                                                                        std::uint32_t* tree,
                                                                        std::uint32_t count,
                                                                        std::uint32_t& value)
{
    std::uint32_t node = 1;
#pragma GCC unroll rc_tree_bits_max
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t bit;
        if (rc_decode_bit(rc, tree + node, bit) != lzma_ok) {
            return lzma_data_error;
        }
        node = (node << 1) | bit;
    }
    value = node - (1u << count);
    return lzma_ok;
}

// The same cells as rc_decode_bit_tree, but the first bit is the least
// significant of the value.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_decode_reverse_bit_tree(range_decoder& rc, std::uint32_t* tree, std::uint32_t count,
                           std::uint32_t& value)
{
    std::uint32_t node = 1;
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t bit;
        if (rc_decode_bit(rc, tree + node, bit) != lzma_ok) {
            return lzma_data_error;
        }
        node = (node << 1) | bit;
        v |= bit << i;
    }
    value = v;
    return lzma_ok;
}
