// The length and distance decoders of matches, built on the range decoder:
// a length code (match length less 2) from a length coder's cells, and a
// distance code (distance less 1) from a position slot and its low bits.
//
// Internal to lzma/; forced inline into the decoding loop like the range
// decoder's operations, so that the range decoder stays in registers.
#pragma once

#include <cstdint>

#include "lzma/lzma.h"
#include "lzma/probability_model.h"
#include "lzma/range_decoder.h"

// coder: the first cell of len_coder or rep_len_coder. The low and mid trees
// belong to pos_state; choice, choice2 and high are shared by all of them.
// Each of the three trees is walked unrolled in a branch of its own, so that
// no walk tests a level count or adds its range's first code at run time.
// The high tree's 8 levels cost 750 bytes of code and save 0.1 instructions
// an output byte.
template <std::uint32_t levels>
[[nodiscard, gnu::always_inline]] inline lzma_result
decode_length_tree(range_decoder& rc, std::uint32_t* tree, std::uint32_t first_code,
                   std::uint32_t& length_code)
{
    std::uint32_t offset = cell_bytes;
#pragma GCC unroll 8
    for (std::uint32_t i = 0; i < levels; ++i) {
        if (rc_tree_step(rc, tree, offset) != lzma_ok) {
            return lzma_data_error;
        }
    }
    length_code = first_code + rc_tree_value(offset, levels);
    return lzma_ok;
}

[[nodiscard, gnu::always_inline]] inline lzma_result lzma_decode_length(range_decoder& rc,
                                                                        std::uint32_t* coder,
                                                                        std::uint32_t pos_state,
                                                                        std::uint32_t& length_code)
{
    using namespace length_coder;
    std::uint32_t bit;
    if (rc_decode_bit(rc, coder + choice, bit) != lzma_ok) {
        return lzma_data_error;
    }
    if (bit == 0) {
        return decode_length_tree<low_bits>(rc, coder + low + pos_state * tree_size, 0,
                                            length_code);
    }
    if (rc_decode_bit(rc, coder + choice2, bit) != lzma_ok) {
        return lzma_data_error;
    }
    if (bit == 0) {
        return decode_length_tree<mid_bits>(rc, coder + mid + pos_state * tree_size, low_symbols,
                                            length_code);
    }
    return decode_length_tree<high_bits>(rc, coder + high, low_symbols + mid_symbols,
                                         length_code);
}

// Hands back every distance code, the end marker's 0xFFFFFFFF included; the
// loop judges them. Slot s of 4 and up covers base to base + 2^n - 1 with
// n = s / 2 - 1 and base = (2 | (s & 1)) << n. The position slot and the
// align bits, constant in number and taken for most matches of a kernel,
// are unrolled, and so are the mid-distance trees up to their largest size.
[[nodiscard, gnu::always_inline]] inline lzma_result
lzma_decode_distance(range_decoder& rc, std::uint32_t* probs, std::uint32_t length_code,
                     std::uint32_t& distance_code)
{
    const std::uint32_t length_class =
        length_code < length_classes ? length_code : length_classes - 1;
    std::uint32_t* slot_tree = probs + cell_group::pos_slot + (length_class << pos_slot_bits);
    // Left to itself GCC adds probs and the tree's offset again at every
    // level; formed once here, each cell costs one addition.
    asm("" : "+r"(slot_tree));
    std::uint32_t offset = cell_bytes;
#pragma GCC unroll 6
    for (std::uint32_t i = 0; i < pos_slot_bits; ++i) {
        if (rc_tree_step(rc, slot_tree, offset) != lzma_ok) {
            return lzma_data_error;
        }
    }
    const std::uint32_t slot = rc_tree_value(offset, pos_slot_bits);
    if (slot < first_mid_distance_slot) {
        distance_code = slot;
        return lzma_ok;
    }
    const std::uint32_t n = (slot >> 1) - 1;
    const std::uint32_t base = (2 | (slot & 1)) << n;
    std::uint32_t low_value;
    if (slot < first_direct_slot) {
        // The mid-distance trees are packed so that slot s's tree has its
        // (never read) cell 0 at base - s - 1; for slot 4 that is the cell
        // before. Walked in reverse like the align tree, unrolled for the
        // largest, 5 levels, with the walk leaving after level n.
        std::uint32_t* tree = probs + (cell_group::mid_distance + base - slot - 1);
        asm("" : "+r"(tree));
        std::uint32_t tree_offset = cell_bytes;
        std::uint32_t left = n;
        low_value = 0;
#pragma GCC unroll 5
        for (std::uint32_t i = 0; i < mid_distance_bits_max; ++i) {
            bool one;
            if (rc_tree_step_bit(rc, tree, tree_offset, one) != lzma_ok) {
                return lzma_data_error;
            }
            if (one) {
                low_value |= 1u << i;
            }
            if (--left == 0) {
                break;
            }
        }
        distance_code = base + low_value;
        return lzma_ok;
    }
    std::uint32_t direct;
    if (rc_decode_direct_bits(rc, n - align_bits, direct) != lzma_ok) {
        return lzma_data_error;
    }
    // The align tree read in reverse: the i-th bit decided is bit i.
    std::uint32_t* const align = probs + cell_group::align;
    std::uint32_t align_offset = cell_bytes;
    low_value = 0;
#pragma GCC unroll 4
    for (std::uint32_t i = 0; i < align_bits; ++i) {
        if (rc_tree_step(rc, align, align_offset) != lzma_ok) {
            return lzma_data_error;
        }
        low_value |= ((align_offset / cell_bytes) & 1) << i;
    }
    distance_code = base + (direct << align_bits) + low_value;
    return lzma_ok;
}
