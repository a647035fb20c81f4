// The LZMA decoding loop: fills the probability cells, starts the range
// decoder and unpacks symbol by symbol (literals, new matches, long and short
// reps) straight into the output area, which is also the dictionary.
//
// This is the boot path, run once per output byte of a multi-megabyte kernel:
// the range decoder and every variable of the decode live in locals, and all
// the operations it calls are inlined into the one loop.
#include <cstdint>

#include "boot/layout.h"
#include "lzma/length_distance.h"
#include "lzma/lzma.h"
#include "lzma/probability_model.h"
#include "lzma/range_decoder.h"

namespace {

// The state is kept as the byte offset of its cell in a group of one cell
// per state, state * 4: the is_rep and is_rep_g* cells are then an addition
// and a constant in the load, with no shift.
constexpr std::uint32_t at_state(std::uint32_t state)
{
    return state * cell_bytes;
}

// The state after each kind of symbol. Literals step back towards 0, so that
// after a few of them literals are plain again; every match kind leads to a
// state of 7 or more, where the next literal is matched against rep0.
// Split by whether the literal was plain or matched, which the literal's
// decoding has already branched on: each half is then a test and a move.
[[gnu::always_inline]] inline std::uint32_t state_after_literal(std::uint32_t state)
{
    if (state < at_state(first_match_state)) {
        return state < at_state(4) ? 0 : state - at_state(3);
    }
    return state < at_state(10) ? state - at_state(3) : state - at_state(6);
}

[[gnu::always_inline]] inline std::uint32_t state_after_match(std::uint32_t state)
{
    return state < at_state(first_match_state) ? at_state(7) : at_state(10);
}

[[gnu::always_inline]] inline std::uint32_t state_after_long_rep(std::uint32_t state)
{
    return state < at_state(first_match_state) ? at_state(8) : at_state(11);
}

[[gnu::always_inline]] inline std::uint32_t state_after_short_rep(std::uint32_t state)
{
    return state < at_state(first_match_state) ? at_state(9) : at_state(11);
}

// A literal: eight decisions down the 8-bit tree of its coder, unrolled, the
// tree walked by cell offset as rc_tree_step does.
//
// A matched literal (after a match) is guided by match_byte: while its bits
// agree with match_byte's, each is decided on the cells for that match bit
// (0x101 to 0x1FF for a 0, 0x201 to 0x2FF for a 1); from the first
// disagreement on, the rest are decided on the plain cells (1 to 0xFF). Each
// matched level comes in two copies, one per match bit, so a match bit costs
// one test and the cell one constant offset in the load; at the first bit
// that differs, the walk jumps into the plain tree's unrolled levels at the
// next level, so the rest costs what a plain literal's bits cost.
//
// The levels are spelt out by two macros, since each needs labels of its own.
#define LITERAL_PLAIN_LEVEL                                                                        \
    if (rc_tree_step(rc, coder, offset) != lzma_ok) {                                              \
        return lzma_data_error;                                                                    \
    }
#define LITERAL_MATCHED_LEVEL(level, next)                                                         \
    if ((match_byte & (0x80u >> (level))) != 0) {                                                  \
        if (rc_tree_step_bit(rc, coder + matched_one_cells, offset, one) != lzma_ok) {             \
            return lzma_data_error;                                                                \
        }                                                                                          \
        if (!one) {                                                                                \
            goto plain_##next;                                                                     \
        }                                                                                          \
    } else {                                                                                       \
        if (rc_tree_step_bit(rc, coder + matched_zero_cells, offset, one) != lzma_ok) {            \
            return lzma_data_error;                                                                \
        }                                                                                          \
        if (one) {                                                                                 \
            goto plain_##next;                                                                     \
        }                                                                                          \
    }

[[nodiscard, gnu::always_inline]] inline lzma_result
decode_literal(range_decoder& rc, std::uint32_t* coder, bool matched, std::uint32_t match_byte,
               std::uint32_t& symbol)
{
    constexpr std::uint32_t matched_zero_cells = literal_symbols;
    constexpr std::uint32_t matched_one_cells = 2 * literal_symbols;
    static_assert(literal_bits == 8, "the levels below are spelt out for 8 bits");
    std::uint32_t offset = cell_bytes;
    bool one;
    if (matched) {
        LITERAL_MATCHED_LEVEL(0, 1)
        LITERAL_MATCHED_LEVEL(1, 2)
        LITERAL_MATCHED_LEVEL(2, 3)
        LITERAL_MATCHED_LEVEL(3, 4)
        LITERAL_MATCHED_LEVEL(4, 5)
        LITERAL_MATCHED_LEVEL(5, 6)
        LITERAL_MATCHED_LEVEL(6, 7)
        LITERAL_MATCHED_LEVEL(7, 8)
        goto plain_8;
    }
    LITERAL_PLAIN_LEVEL
plain_1:
    LITERAL_PLAIN_LEVEL
plain_2:
    LITERAL_PLAIN_LEVEL
plain_3:
    LITERAL_PLAIN_LEVEL
plain_4:
    LITERAL_PLAIN_LEVEL
plain_5:
    LITERAL_PLAIN_LEVEL
plain_6:
    LITERAL_PLAIN_LEVEL
plain_7:
    LITERAL_PLAIN_LEVEL
plain_8:
    symbol = rc_tree_value(offset, literal_bits);
    return lzma_ok;
}

#undef LITERAL_PLAIN_LEVEL
#undef LITERAL_MATCHED_LEVEL

} // namespace

// Kept out of line: it runs once a boot, and lzma_decode comes out smaller
// and no slower for calling it rather than holding a copy.
[[gnu::noinline]] void lzma_init_probs(lzma_state_record& decoder_state)
{
    std::uint32_t* const cells = workspace_start;
    decoder_state.probs = cells;
    const std::uint32_t count = lzma_cell_count(decoder_state.lc, decoder_state.lp);
    for (std::uint32_t i = 0; i < count; ++i) {
        cells[i] = probability_initial;
    }
}

lzma_result lzma_decode(lzma_state_record& decoder_state, const std::uint8_t* input,
                        std::uint32_t input_size, std::uint8_t* output, std::uint32_t output_size)
{
    lzma_init_probs(decoder_state);
    range_decoder rc;
    if (rc_init(rc, input, input_size) != lzma_ok) {
        return lzma_data_error;
    }

    std::uint32_t* const probs = decoder_state.probs;
    // The literal coder number ((now_pos & lp_mask) << lc) + (previous_byte >>
    // (8 - lc)) is taken in one piece from now_pos and previous_byte side by
    // side: bits 8 - lc to 8 + lp - 1 of (now_pos << 8) | previous_byte. The
    // bits below them are masked off, so the shift down by 8 - lc and the
    // coder's size in bytes, 0x300 * 4 = 3 << 10, make one multiplication
    // by 3 << (2 + lc): four instructions fewer a literal than shifting.
    const std::uint32_t literal_mask =
        (literal_symbols << decoder_state.lp) - (literal_symbols >> decoder_state.lc);
    const std::uint32_t literal_scale =
        (literal_coder_size * cell_bytes) >> (literal_bits - decoder_state.lc);
    static_assert((literal_coder_size * cell_bytes) % literal_symbols == 0);
    std::uint8_t* const literal_cells =
        reinterpret_cast<std::uint8_t*>(probs + cell_group::literal);
    const std::uint32_t pb_mask = (1u << decoder_state.pb) - 1;

    // The LZMA state, held as at_state(state) throughout.
    std::uint32_t state = at_state(0);
    std::uint32_t rep0 = 1;
    std::uint32_t rep1 = 1;
    std::uint32_t rep2 = 1;
    std::uint32_t rep3 = 1;
    std::uint32_t now_pos = 0;
    // 0 before the first byte, whatever lies just below output.
    std::uint32_t previous_byte = 0;

    while (now_pos < output_size) {
        const std::uint32_t pos_state = now_pos & pb_mask;
        // The byte offset of the (state << 4) + pos_state cell.
        const std::uint32_t state_pos = (state << position_bits_max) + pos_state * cell_bytes;
        std::uint32_t bit;

        if (rc_decode_bit(rc, cell_at(probs + cell_group::is_match, state_pos), bit) != lzma_ok) {
            return lzma_data_error;
        }
        if (bit == 0) {
            const std::uint32_t coder_offset =
                (((now_pos << literal_bits) | previous_byte) & literal_mask) * literal_scale;
            std::uint32_t* const coder =
                reinterpret_cast<std::uint32_t*>(literal_cells + coder_offset);
            std::uint32_t symbol;
            const bool matched = state >= at_state(first_match_state);
            state = state_after_literal(state);
            if (decode_literal(rc, coder, matched, matched ? output[now_pos - rep0] : 0, symbol) !=
                lzma_ok) {
                return lzma_data_error;
            }
            output[now_pos] = static_cast<std::uint8_t>(symbol);
            ++now_pos;
            previous_byte = symbol;
            continue;
        }

        if (rc_decode_bit(rc, cell_at(probs + cell_group::is_rep, state), bit) != lzma_ok) {
            return lzma_data_error;
        }
        // New matches and long reps share one length decoder, each with its
        // own cells: one copy of its code, not two.
        const bool new_match = bit == 0;
        std::uint32_t* length_cells = probs + cell_group::len_coder;
        if (new_match) {
            // Its distance becomes rep0 once decoded; the others move down.
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            state = state_after_match(state);
        } else {
            if (rc_decode_bit(rc, cell_at(probs + cell_group::is_rep_g0, state), bit) != lzma_ok) {
                return lzma_data_error;
            }
            if (bit == 0) {
                if (rc_decode_bit(rc, cell_at(probs + cell_group::is_rep0_long, state_pos), bit) !=
                    lzma_ok) {
                    return lzma_data_error;
                }
                if (bit == 0) {
                    // A short rep: one byte from rep0, no length.
                    if (now_pos == 0) {
                        return lzma_data_error;
                    }
                    const std::uint8_t byte = output[now_pos - rep0];
                    output[now_pos] = byte;
                    ++now_pos;
                    previous_byte = byte;
                    state = state_after_short_rep(state);
                    continue;
                }
            } else {
                // rep1, rep2 or rep3 moves to the front; the ones before it
                // move down one place.
                if (rc_decode_bit(rc, cell_at(probs + cell_group::is_rep_g1, state), bit) !=
                    lzma_ok) {
                    return lzma_data_error;
                }
                std::uint32_t distance;
                if (bit == 0) {
                    distance = rep1;
                } else {
                    if (rc_decode_bit(rc, cell_at(probs + cell_group::is_rep_g2, state), bit) !=
                        lzma_ok) {
                        return lzma_data_error;
                    }
                    if (bit == 0) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            state = state_after_long_rep(state);
            length_cells = probs + cell_group::rep_len_coder;
        }
        std::uint32_t length_code;
        if (lzma_decode_length(rc, length_cells, pos_state, length_code) != lzma_ok) {
            return lzma_data_error;
        }
        if (new_match) {
            std::uint32_t distance_code;
            if (lzma_decode_distance(rc, probs, length_code, distance_code) != lzma_ok) {
                return lzma_data_error;
            }
            if (distance_code == end_marker_distance_code) {
                break; // nothing more to write
            }
            rep0 = distance_code + 1;
        }

        // The copy of a new match or a long rep. A distance of exactly now_pos
        // starts at the first output byte; one more would reach before it.
        if (rep0 > now_pos) {
            return lzma_data_error;
        }
        std::uint32_t length = length_code + match_length_min;
        const std::uint32_t room = output_size - now_pos;
        if (length > room) {
            length = room; // the rest of the match lies beyond the output
        }
        // Forward, one byte at a time, each read after the one before it was
        // written: a distance shorter than the length repeats the last rep0
        // bytes, which a block move would not.
        std::uint8_t* to = output + now_pos;
        const std::uint8_t* from = to - rep0;
        now_pos += length;
        // Four bytes a pass, still one at a time and in order, the loop
        // ending at the last destination byte: a quarter of the counting and
        // branching for the long copies that a kernel is full of. The odd
        // bytes go first.
        std::uint8_t* const end = to + length;
        if ((length & 1) != 0) {
            *to++ = *from++;
        }
        if ((length & 2) != 0) {
            to[0] = from[0];
            to[1] = from[1];
            to += 2;
            from += 2;
        }
        while (to != end) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = from[3];
            to += 4;
            from += 4;
        }
        previous_byte = to[-1];
    }

    // The input-end test of rc_normalize once more, for the byte that the
    // last decision's normalisation would have read; nothing is read here.
    if (rc.range < rc_top && rc.input_cursor == rc.input_end) {
        return lzma_data_error;
    }
    return lzma_ok;
}
