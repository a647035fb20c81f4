// The LZMA probability model: what one cell holds and how it adapts, the
// decoder's states, and where each group of cells lies in the flat array
// that starts at lzma_decoder_state.probs (the workspace above the stack).
//
// Internal to lzma/: the range decoder, the length and distance decoders and
// the decoding loop all address cells through the offsets named here.
#pragma once

#include <cstdint>

#include "lzma/lzma.h"

// A cell is the probability, in 1/2048ths, that the next bit it codes is 0.
constexpr std::uint32_t probability_bits = 11;
constexpr std::uint32_t probability_total = 1u << probability_bits;
constexpr std::uint32_t probability_initial = probability_total / 2;
// Each decoded bit moves its cell 1/32 of the way towards the bit seen.
constexpr std::uint32_t adaptation_shift = 5;

// A cell after a 0: p + ((0x800 - p) >> 5), for p up to 0x800. Written as
// p - ((p - 2017) >> 5) with an arithmetic shift, which rounds the same way
// (floor(x / 32) = -floor((31 - x) / 32) for every integer x), it needs no
// 0x800 in a register: MIPS has no subtract-from-immediate, and the decoding
// loop has no register to spare for the constant, so GCC would load it
// before every such update.
constexpr std::int32_t probability_after_zero_bias =
    static_cast<std::int32_t>(probability_total - (1u << adaptation_shift) + 1);

[[gnu::always_inline]] inline std::uint32_t probability_after_zero(std::uint32_t p)
{
    const std::int32_t below = static_cast<std::int32_t>(p) - probability_after_zero_bias;
    return p - static_cast<std::uint32_t>(below >> adaptation_shift);
}

// Twelve states: 0 to 6 follow a literal, 7 to 11 follow a match of some kind,
// and a literal decoded in those is guided by the byte at rep0.
constexpr std::uint32_t state_count = 12;
constexpr std::uint32_t first_match_state = 7;
// The layout always reserves room for pb = 4, whatever the stream's pb.
constexpr std::uint32_t position_bits_max = 4;
constexpr std::uint32_t position_states_max = 1u << position_bits_max;

// Match lengths run from 2 to 273; length codes are the length less 2.
constexpr std::uint32_t match_length_min = 2;

// Distances: a 6-bit position slot per length class, chosen by the length
// code (0, 1, 2, then 3 for every longer match).
constexpr std::uint32_t length_classes = 4;
constexpr std::uint32_t pos_slot_bits = 6;
// Slots below 4 are the distance code itself; slots 4 to 13 code their low
// bits (1 to 5 of them) with a reverse tree of the mid-distance cells; slots
// from 14 on code all but the lowest align_bits as direct bits and those with
// the align tree.
constexpr std::uint32_t first_mid_distance_slot = 4;
constexpr std::uint32_t first_direct_slot = 14;
constexpr std::uint32_t mid_distance_bits_max = ((first_direct_slot - 1) >> 1) - 1; // slot 13
constexpr std::uint32_t align_bits = 4;
// The first distance code of slot 14: the mid-distance trees cover codes
// below it.
constexpr std::uint32_t full_distance_codes = 128;
// Distance code 0xFFFFFFFF is the end marker; rep0 = code + 1 wraps to 0.
constexpr std::uint32_t end_marker_distance_code = 0xFFFFFFFF;

// A literal coder: an 8-bit tree (cells 1 to 0xFF) and the matched-literal
// trees for match bit 0 (0x101 to 0x1FF) and 1 (0x201 to 0x2FF).
constexpr std::uint32_t literal_bits = 8;
constexpr std::uint32_t literal_symbols = 1u << literal_bits;
constexpr std::uint32_t literal_coder_size = 0x300;

// The 514 cells of a length coder (len_coder and rep_len_coder alike).
namespace length_coder {
constexpr std::uint32_t choice = 0;  // low range, or more
constexpr std::uint32_t choice2 = 1; // middle range, or high range
constexpr std::uint32_t low = 2;     // one 3-bit tree per pos_state
constexpr std::uint32_t mid = 130;   // one 3-bit tree per pos_state
constexpr std::uint32_t high = 258;  // one 8-bit tree for every pos_state
constexpr std::uint32_t size = 514;

constexpr std::uint32_t low_bits = 3;
constexpr std::uint32_t mid_bits = 3;
constexpr std::uint32_t high_bits = 8;
constexpr std::uint32_t low_symbols = 1u << low_bits;
constexpr std::uint32_t mid_symbols = 1u << mid_bits;
constexpr std::uint32_t tree_size = 1u << low_bits; // cells of one low or mid tree

static_assert(mid == low + position_states_max * tree_size);
static_assert(high == mid + position_states_max * tree_size);
static_assert(size == high + (1u << high_bits));
} // namespace length_coder

// The cell groups, one after the other with no gaps.
namespace cell_group {
constexpr std::uint32_t is_match = 0;
constexpr std::uint32_t is_rep = 192;
constexpr std::uint32_t is_rep_g0 = 204;
constexpr std::uint32_t is_rep_g1 = 216;
constexpr std::uint32_t is_rep_g2 = 228;
constexpr std::uint32_t is_rep0_long = 240;
constexpr std::uint32_t pos_slot = 432;
constexpr std::uint32_t mid_distance = 688; // the reverse trees of slots 4 to 13
constexpr std::uint32_t align = 802;
constexpr std::uint32_t len_coder = 818;
constexpr std::uint32_t rep_len_coder = 1332;
constexpr std::uint32_t literal = 1846;

static_assert(is_rep == is_match + state_count * position_states_max);
static_assert(is_rep_g0 == is_rep + state_count);
static_assert(is_rep_g1 == is_rep_g0 + state_count);
static_assert(is_rep_g2 == is_rep_g1 + state_count);
static_assert(is_rep0_long == is_rep_g2 + state_count);
static_assert(pos_slot == is_rep0_long + state_count * position_states_max);
static_assert(mid_distance == pos_slot + (length_classes << pos_slot_bits));
static_assert(align == mid_distance + full_distance_codes - first_direct_slot);
static_assert(len_coder == align + (1u << align_bits));
static_assert(rep_len_coder == len_coder + length_coder::size);
static_assert(literal == rep_len_coder + length_coder::size);
} // namespace cell_group

static_assert(lzma_cell_count(0, 0) == cell_group::literal + literal_coder_size);
static_assert(lzma_cell_count(8, 4) == 3147574);
