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
        return rc_decode_bit_tree(rc, coder + low + pos_state * tree_size, low_bits, length_code);
    }
    if (rc_decode_bit(rc, coder + choice2, bit) != lzma_ok) {
        return lzma_data_error;
    }
    std::uint32_t value;
    if (bit == 0) {
        if (rc_decode_bit_tree(rc, coder + mid + pos_state * tree_size, mid_bits, value) !=
            lzma_ok) {
            return lzma_data_error;
        }
        length_code = low_symbols + value;
        return lzma_ok;
    }
    if (rc_decode_bit_tree(rc, coder + high, high_bits, value) != lzma_ok) {
        return lzma_data_error;
    }
    length_code = low_symbols + mid_symbols + value;
    return lzma_ok;
}

// Hands back every distance code, the end marker's 0xFFFFFFFF included; the
// loop judges them. Slot s of 4 and up covers base to base + 2^n - 1 with
// n = s / 2 - 1 and base = (2 | (s & 1)) << n.
[[nodiscard, gnu::always_inline]] inline lzma_result
lzma_decode_distance(range_decoder& rc, std::uint32_t* probs, std::uint32_t length_code,
                     std::uint32_t& distance_code)
{
    const std::uint32_t length_class =
        length_code < length_classes ? length_code : length_classes - 1;
    std::uint32_t slot;
    if (rc_decode_bit_tree(rc, probs + cell_group::pos_slot + (length_class << pos_slot_bits),
                           pos_slot_bits, slot) != lzma_ok) {
        return lzma_data_error;
    }
    if (slot < first_spec_pos_slot) {
        distance_code = slot;
        return lzma_ok;
    }
    const std::uint32_t n = (slot >> 1) - 1;
    const std::uint32_t base = (2 | (slot & 1)) << n;
    std::uint32_t low_value;
    if (slot < first_direct_slot) {
        // The spec_pos trees are packed so that slot s's tree has its (never
        // read) cell 0 at base - s - 1; for slot 4 that is the cell before.
        if (rc_decode_reverse_bit_tree(rc, probs + (cell_group::spec_pos + base - slot - 1), n,
                                       low_value) != lzma_ok) {
            return lzma_data_error;
        }
        distance_code = base + low_value;
        return lzma_ok;
    }
    std::uint32_t direct;
    if (rc_decode_direct_bits(rc, n - align_bits, direct) != lzma_ok) {
        return lzma_data_error;
    }
    if (rc_decode_reverse_bit_tree(rc, probs + cell_group::align, align_bits, low_value) !=
        lzma_ok) {
        return lzma_data_error;
    }
    distance_code = base + (direct << align_bits) + low_value;
    return lzma_ok;
}
