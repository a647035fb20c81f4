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
        p = probability_after_zero(p);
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
//
// range only halves between normalisations, so after one the number of bits
// before the next is known from its leading zeros: the bits are taken in runs
// with no normalisation test inside. A run ends where range would fall below
// 2^24, exactly where the bit-by-bit test would read the next byte.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_decode_direct_bits(range_decoder& rc, std::uint32_t count, std::uint32_t& value)
{
    // Gathered inverted, a 1 for each 0 bit: one instruction less per bit.
    std::uint32_t inverted = 0;
    std::uint32_t left = count;
    do {
        if (rc_normalize(rc) != lzma_ok) {
            return lzma_data_error;
        }
        const auto leading_zeros = static_cast<std::uint32_t>(__builtin_clz(rc.range));
        std::uint32_t run = (32 - rc_top_bits) - leading_zeros;
        if (run > left) {
            run = left;
        }
        left -= run;
        // The run ends where range, halved once a bit, reaches this, so no
        // counter is kept inside the run.
        const std::uint32_t run_end = rc.range >> run;
        do {
            rc.range >>= 1;
            const std::uint32_t below = rc.code < rc.range ? 1 : 0;
            rc.code -= rc.range & (below - 1);
            inverted = (inverted << 1) | below;
        } while (rc.range != run_end);
    } while (left != 0);
    value = inverted ^ ((1u << count) - 1);
    return lzma_ok;
}

// Trees are walked by the byte offset of the current node's cell from the
// tree's cell 0, 4 * node: the children of the node at offset o are at 2o and
// 2o + 4, so each cell is reached with one addition and no shift (MIPS has no
// scaled-index load). That is worth about half an instruction per output byte.
constexpr std::uint32_t cell_bytes = sizeof(std::uint32_t);

[[gnu::always_inline]] inline std::uint32_t* cell_at(std::uint32_t* tree, std::uint32_t offset)
{
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(tree) + offset);
}

// One decision of a tree walk: decides a bit on the cell at offset, moves
// offset to the child that the bit names and says which bit it was. The
// child and the bit are formed in each branch of the decision itself, so the
// bit never has to be made into a number, and a caller's test of it folds
// into that decision.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_tree_step_bit(range_decoder& rc, std::uint32_t* tree, std::uint32_t& offset, bool& one)
{
    if (rc_normalize(rc) != lzma_ok) {
        return lzma_data_error;
    }
    std::uint32_t* const cell = cell_at(tree, offset);
    const std::uint32_t p = *cell;
    const std::uint32_t bound = (rc.range >> probability_bits) * p;
    offset <<= 1;
    if (rc.code < bound) {
        rc.range = bound;
        *cell = probability_after_zero(p);
        one = false;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        *cell = p - (p >> adaptation_shift);
        offset += cell_bytes;
        one = true;
    }
    return lzma_ok;
}

// The same decision where only the walk's end shows the bits.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_tree_step(range_decoder& rc, std::uint32_t* tree, std::uint32_t& offset)
{
    bool one;
    return rc_tree_step_bit(rc, tree, offset, one);
}

// The node number of the leaf that a walk of count levels ended at, less
// 2^count: the value decoded, most significant bit first.
[[gnu::always_inline]] inline std::uint32_t rc_tree_value(std::uint32_t offset, std::uint32_t count)
{
    return offset / cell_bytes - (1u << count);
}

// The two general tree walks below are the reference forms of the walks that
// the decoding loop spells out unrolled, tree by tree, from rc_tree_step and
// rc_tree_step_bit. The image does not run them: the range decoder's tests
// pin the rules of a walk on them (the cells read, never cell 0, the reversed
// order of the bits), and the decoder's tests check the unrolled walks
// against liblzma's output.
//
// Most significant bit first.
[[nodiscard, gnu::always_inline]] inline lzma_result rc_decode_bit_tree(range_decoder& rc,
                                                                        std::uint32_t* tree,
                                                                        std::uint32_t count,
                                                                        std::uint32_t& value)
{
    std::uint32_t offset = cell_bytes;
    while (offset < (cell_bytes << count)) {
        if (rc_tree_step(rc, tree, offset) != lzma_ok) {
            return lzma_data_error;
        }
    }
    value = rc_tree_value(offset, count);
    return lzma_ok;
}

// The same cells as rc_decode_bit_tree, but the first bit is the least
// significant of the value; count is at least 1.
[[nodiscard, gnu::always_inline]] inline lzma_result
rc_decode_reverse_bit_tree(range_decoder& rc, std::uint32_t* tree, std::uint32_t count,
                           std::uint32_t& value)
{
    const std::uint32_t limit = 1u << count;
    std::uint32_t node = 1;
    std::uint32_t v = 0;
    std::uint32_t mask = 1; // where the next bit goes in v
    do {
        std::uint32_t bit;
        if (rc_decode_bit(rc, tree + node, bit) != lzma_ok) {
            return lzma_data_error;
        }
        node = (node << 1) | bit;
        if (bit != 0) {
            v |= mask;
        }
        mask <<= 1;
    } while (mask < limit);
    value = v;
    return lzma_ok;
}
