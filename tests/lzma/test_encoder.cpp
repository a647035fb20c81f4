// The symbol-level test encoder: a range encoder, the model's cells in
// structured arrays, and the state machine and distance history written out
// as tables, independently of the decoder's arithmetic.
#include "tests/lzma/test_encoder.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>

namespace lzma_test {
namespace {

// Half of the 0x800 scale that encode_bit uses, so a fresh cell rates 0 and 1 as equally likely.
constexpr std::uint16_t initial_cell = 0x400;
// Lower limit of the range between decisions; encode_bit and encode_direct shift out a byte
// whenever the range falls below it.
constexpr std::uint32_t top = 1u << 24;

// Successor states, one row per kind of symbol, indexed by the state.
constexpr std::array<std::uint32_t, 12> after_literal = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
// States 0 to 6 mean that the last symbol was a literal, 7 to 11 that it was a match or a rep.
// That is why these three rows change value at index 7, and why literal() tests for state_ < 7.
constexpr std::array<std::uint32_t, 12> after_match = {7, 7, 7, 7, 7, 7, 7, 10, 10, 10, 10, 10};
constexpr std::array<std::uint32_t, 12> after_long_rep = {8, 8, 8, 8, 8, 8, 8, 11, 11, 11, 11, 11};
constexpr std::array<std::uint32_t, 12> after_short_rep = {9, 9, 9, 9, 9, 9, 9, 11, 11, 11, 11, 11};

// Walks nested arrays down to the single cells. The recursion ends only at std::uint16_t, so the
// cells must have exactly that type.
template <typename T> void fill_cells(T& cells)
{
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        cells = initial_cell;
    } else {
        for (auto& c : cells) {
            fill_cells(c);
        }
    }
}

} // namespace

// Writes the 13 header bytes, both numbers lowest byte first, whatever the byte order of the host.
std::vector<std::uint8_t> stream_header(std::uint8_t properties, std::uint32_t dictionary_size,
                                        std::uint64_t unpacked_size)
{
    std::vector<std::uint8_t> header = {properties};
    for (int i = 0; i < 4; ++i) {
        header.push_back(static_cast<std::uint8_t>(dictionary_size >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        header.push_back(static_cast<std::uint8_t>(unpacked_size >> (8 * i)));
    }
    return header;
}

test_encoder::length_cells::length_cells()
{
    fill_cells(low);
    fill_cells(mid);
    fill_cells(high);
}

// There is one literal coder for each mix of lp position bits and lc bits of the previous byte: lc
// 1, lp 2 makes 8.
test_encoder::test_encoder(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_(std::size_t{1} << (lc + lp))
{
    fill_cells(is_match_);
    fill_cells(is_rep_);
    fill_cells(is_rep_g0_);
    fill_cells(is_rep_g1_);
    fill_cells(is_rep_g2_);
    fill_cells(is_rep0_long_);
    fill_cells(pos_slot_);
    fill_cells(mid_distance_);
    fill_cells(align_);
    for (auto& coder : literal_) {
        fill_cells(coder);
    }
}

// The low pb bits of the output position: with pb 2, position 7 gives 3. It follows content_, so a
// symbol must encode its bits before it appends its bytes.
std::uint32_t test_encoder::pos_state() const
{
    return static_cast<std::uint32_t>(content_.size()) & ((1u << pb_) - 1);
}

// Moves the top byte of the 32-bit low_ towards the output. A later carry could still change that
// byte, so cache_ holds the oldest unsettled byte and cache_size_ counts it plus the 0xFF bytes
// behind it. With 0x12 and two 0xFF pending, a carry writes 13 00 00.
void test_encoder::shift_low()
{
    // A top byte of 0xFF without a carry settles nothing, as a later carry could run through it;
    // it is only counted.
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<std::uint8_t>(low_ >> 32);
        std::uint8_t pending = cache_;
        do {
            out_.push_back(static_cast<std::uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    // Drops the carry and the top byte, which are now written, cached or counted.
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// The cell is the chance of a 0 in 2048ths, and a 0 takes the lower part of the range. With range
// 0xFFFFFFFF and cell 0x400 the bound is 0x7FFFFC00; the cell then becomes 0x420 after a 0 or
// 0x3E0 after a 1.
void test_encoder::encode_bit(cell& probability, std::uint32_t bit)
{
    const std::uint32_t bound = (range_ >> 11) * probability;
    if (bit == 0) {
        range_ = bound;
        probability = static_cast<cell>(probability + ((0x800 - probability) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        probability = static_cast<cell>(probability - (probability >> 5));
    }
    last_decision_shifted_ = false;
    while (range_ < top) {
        range_ <<= 8;
        shift_low();
        ++shifts_;
        last_decision_shifted_ = true;
    }
}

// Writes bits at even odds without a cell, highest first: the range is halved and a 1 takes the
// upper half.
void test_encoder::encode_direct(std::uint32_t value, std::uint32_t count)
{
    for (std::uint32_t i = count; i-- > 0;) {
        range_ >>= 1;
        if ((value >> i) & 1) {
            low_ += range_;
        }
        last_decision_shifted_ = false;
        while (range_ < top) {
            range_ <<= 8;
            shift_low();
            ++shifts_;
            last_decision_shifted_ = true;
        }
    }
}

// Highest bit first. Node 1 is the root and each bit picks a child, so the value 5 in 3 bits uses
// cells 1, 3 and 6.
void test_encoder::encode_tree(cell* tree, std::uint32_t count, std::uint32_t value)
{
    std::uint32_t node = 1;
    for (std::uint32_t i = count; i-- > 0;) {
        const std::uint32_t bit = (value >> i) & 1;
        encode_bit(tree[node], bit);
        node = (node << 1) | bit;
    }
}

// The same walk with the lowest bit first: the value 6 in 3 bits sends 0, 1, 1 through cells 1, 2
// and 5.
void test_encoder::encode_reverse_tree(cell* tree, std::uint32_t count, std::uint32_t value)
{
    std::uint32_t node = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t bit = (value >> i) & 1;
        encode_bit(tree[node], bit);
        node = (node << 1) | bit;
    }
}

void test_encoder::encode_length(length_cells& coder, std::uint32_t length)
{
    if (length < 2 || length > 273) {
        throw std::invalid_argument("match length outside 2 to 273");
    }
    // Lengths 2 to 9 go to low, 10 to 17 to mid and 18 to 273 to high; length 20 is sent as 2 in
    // the high tree.
    const std::uint32_t code = length - 2;
    const std::uint32_t ps = pos_state();
    if (code < 8) {
        encode_bit(coder.choice, 0);
        encode_tree(coder.low[ps].data(), 3, code);
    } else if (code < 16) {
        encode_bit(coder.choice, 1);
        encode_bit(coder.choice2, 0);
        encode_tree(coder.mid[ps].data(), 3, code - 8);
    } else {
        encode_bit(coder.choice, 1);
        encode_bit(coder.choice2, 1);
        encode_tree(coder.high.data(), 8, code - 16);
    }
}

// The slot holds the position of the highest set bit and the bit below it; the rest follows
// separately. Code 100 has highest bit 6 and then a 1, so slot 13, n 5, base 96 and rest 4.
void test_encoder::encode_distance(std::uint32_t distance_code, std::uint32_t length)
{
    // Lengths 2, 3 and 4 have slot trees of their own; all longer ones share the fourth.
    const std::uint32_t length_class = std::min<std::uint32_t>(length - 2, 3);
    std::uint32_t slot = distance_code;
    if (distance_code >= 4) {
        const auto highest = static_cast<std::uint32_t>(std::bit_width(distance_code)) - 1;
        slot = 2 * highest + ((distance_code >> (highest - 1)) & 1);
    }
    encode_tree(pos_slot_[length_class].data(), 6, slot);
    if (slot < 4) {
        return;
    }
    const std::uint32_t n = (slot >> 1) - 1;
    const std::uint32_t base = (2 | (slot & 1)) << n;
    const std::uint32_t rest = distance_code - base;
    if (slot < 14) {
        encode_reverse_tree(mid_distance_[slot - 4].data(), n, rest);
    } else {
        // From slot 14 on, only the lowest four bits are modelled, and the bits above them go out
        // directly.
        encode_direct(rest >> 4, n - 4);
        encode_reverse_tree(align_.data(), 4, rest & 0xF);
    }
}

// Replays the symbol on the expected output. A distance that reaches before the start clears
// valid_, after which content_ no longer grows, though further symbols are still encoded.
void test_encoder::copy(std::uint32_t length)
{
    if (!valid_ || ended_) {
        return;
    }
    if (reps_[0] > content_.size()) {
        valid_ = false;
        return;
    }
    // One byte at a time, because source and target may overlap: distance 1 repeats the last byte
    // length times.
    for (std::uint32_t i = 0; i < length; ++i) {
        content_.push_back(content_[content_.size() - reps_[0]]);
    }
}

void test_encoder::literal(std::uint8_t byte)
{
    const std::uint32_t pos = static_cast<std::uint32_t>(content_.size());
    encode_bit(is_match_[state_][pos_state()], 0);
    const std::uint32_t previous = content_.empty() ? 0 : content_.back();
    // With lc 1, lp 2, position 5 and previous byte 0xC0 this is ((5 & 3) << 1) + 1 = 3.
    const std::uint32_t coder_index = ((pos & ((1u << lp_) - 1)) << lc_) + (previous >> (8 - lc_));
    cell* coder = literal_[coder_index].data();
    if (state_ < 7) {
        encode_tree(coder, 8, byte);
    } else {
        // After a rejected symbol the history may not reach back to rep0.
        const std::uint32_t match_byte = reps_[0] <= pos ? content_[pos - reps_[0]] : 0;
        // After a match or rep, the byte at rep0 helps to choose the cell: the bank at 0x100 or
        // 0x200 follows its current bit. From the first bit that differs, the plain cells are
        // used, and node carries on unchanged.
        std::uint32_t node = 1;
        bool agreeing = true;
        for (std::uint32_t i = 8; i-- > 0;) {
            const std::uint32_t bit = (byte >> i) & 1;
            if (agreeing) {
                const std::uint32_t match_bit = (match_byte >> i) & 1;
                encode_bit(coder[0x100 + (match_bit << 8) + node], bit);
                agreeing = bit == match_bit;
            } else {
                encode_bit(coder[node], bit);
            }
            node = (node << 1) | bit;
        }
    }
    state_ = after_literal[state_];
    if (valid_ && !ended_) {
        content_.push_back(byte);
    }
}

void test_encoder::match_code(std::uint32_t distance_code, std::uint32_t length)
{
    encode_bit(is_match_[state_][pos_state()], 1);
    encode_bit(is_rep_[state_], 0);
    encode_length(len_, length);
    encode_distance(distance_code, length);
    // The newest distance goes in front and the oldest drops out. Code 0xFFFFFFFF wraps to
    // distance 0, which marks the end.
    reps_ = {distance_code + 1, reps_[0], reps_[1], reps_[2]};
    if (reps_[0] == 0) {
        ended_ = true; // the end marker: a decoder writes nothing after it
        return;
    }
    state_ = after_match[state_];
    copy(length);
}

void test_encoder::match(std::uint32_t distance, std::uint32_t length)
{
    // Distance 0 would wrap to 0xFFFFFFFF below and be written as the end marker.
    if (distance == 0) {
        throw std::invalid_argument("distance 0");
    }
    match_code(distance - 1, length);
}

void test_encoder::end_marker()
{
    match_code(0xFFFFFFFF, 2);
}

void test_encoder::long_rep(std::uint32_t index, std::uint32_t length)
{
    const std::uint32_t s = state_;
    encode_bit(is_match_[s][pos_state()], 1);
    encode_bit(is_rep_[s], 1);
    if (index == 0) {
        encode_bit(is_rep_g0_[s], 0);
        encode_bit(is_rep0_long_[s][pos_state()], 1);
    } else {
        encode_bit(is_rep_g0_[s], 1);
        if (index == 1) {
            encode_bit(is_rep_g1_[s], 0);
        } else {
            encode_bit(is_rep_g1_[s], 1);
            encode_bit(is_rep_g2_[s], index == 3 ? 1 : 0);
        }
    }
    const std::uint32_t distance = reps_.at(index);
    // Moves the chosen distance to the front and keeps the order of the others: index 2 turns a,
    // b, c, d into c, a, b, d.
    std::copy_backward(reps_.begin(), reps_.begin() + index, reps_.begin() + index + 1);
    reps_[0] = distance;
    state_ = after_long_rep[s];
    encode_length(rep_len_, length);
    copy(length);
}

// Repeats one byte from rep0; no length is sent and the distance history stays as it is.
void test_encoder::short_rep()
{
    const std::uint32_t s = state_;
    encode_bit(is_match_[s][pos_state()], 1);
    encode_bit(is_rep_[s], 1);
    encode_bit(is_rep_g0_[s], 0);
    encode_bit(is_rep0_long_[s][pos_state()], 0);
    state_ = after_short_rep[s];
    copy(1);
}

std::vector<std::uint8_t> test_encoder::finish()
{
    // Four shifts empty the 32 bits of low_; the fifth writes out the byte still held in cache_.
    for (int i = 0; i < 5; ++i) {
        shift_low();
    }
    return out_;
}

std::uint32_t test_encoder::bytes_read() const
{
    // A decoder takes five bytes to start and one for each shift, but fetches that byte only
    // before its next decision, so a shift after the last decision is not yet read. One decision
    // shifts at most once.
    return 5 + shifts_ - (last_decision_shifted_ ? 1 : 0);
}

} // namespace lzma_test
