// A symbol-level LZMA encoder for the decoder's tests: it writes exactly the
// literals, matches, reps and end markers that a case asks for, over its
// own copy of the probability model, and records what a correct decoder
// must output.
//
// It keeps its cells in structured arrays (one per group and per tree) rather
// than the decoder's flat layout, so a wrong offset in the decoder shows up as
// cells shared or split differently, and so as wrongly decoded symbols.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lzma_test {

constexpr std::uint8_t properties_byte(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb)
{
    return static_cast<std::uint8_t>((pb * 5 + lp) * 9 + lc);
}

// The 13-byte stream header: properties, dictionary size, 64-bit size.
std::vector<std::uint8_t> stream_header(std::uint8_t properties, std::uint32_t dictionary_size,
                                        std::uint64_t unpacked_size);

class test_encoder {
  public:
    test_encoder(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb);

    // The symbols. The encoder applies the state machine and the distance
    // history itself. A symbol that a correct decoder must reject (a
    // distance before the first byte, a short rep at position 0) is still
    // written; from then on content() stops growing and valid() is false.
    // After an end marker content() stops growing too, and ended() is true.
    void literal(std::uint8_t byte);
    void match(std::uint32_t distance, std::uint32_t length);
    void long_rep(std::uint32_t index, std::uint32_t length); // index 0 to 3
    void short_rep();
    void end_marker();

    // The raw form of a new match, for distances that only a broken stream
    // holds; distance_code is the distance less 1 (0xFFFFFFFF: end marker).
    void match_code(std::uint32_t distance_code, std::uint32_t length);

    // Flushes the range encoder and returns the range-coded bytes. Call once.
    std::vector<std::uint8_t> finish();

    // What a correct decoder writes for the symbols so far.
    const std::vector<std::uint8_t>& content() const { return content_; }
    bool valid() const { return valid_; }
    bool ended() const { return ended_; }
    std::uint32_t state() const { return state_; }
    std::uint32_t rep(std::uint32_t index) const { return reps_[index]; }

    // At the point after the last symbol so far: how many range-coded bytes
    // the decoder has read after its last decision, and whether its range
    // is then below 2^24, so that its final input test asks for one more.
    std::uint32_t bytes_read() const;
    bool range_below_top() const { return last_decision_shifted_; }

  private:
    using cell = std::uint16_t;
    struct length_cells {
        cell choice = 0x400;
        cell choice2 = 0x400;
        std::array<std::array<cell, 8>, 16> low;
        std::array<std::array<cell, 8>, 16> mid;
        std::array<cell, 256> high;
        length_cells();
    };

    void encode_bit(cell& probability, std::uint32_t bit);
    void encode_direct(std::uint32_t value, std::uint32_t count);
    void encode_tree(cell* tree, std::uint32_t count, std::uint32_t value);
    void encode_reverse_tree(cell* tree, std::uint32_t count, std::uint32_t value);
    void encode_length(length_cells& coder, std::uint32_t length);
    void encode_distance(std::uint32_t distance_code, std::uint32_t length);
    void shift_low();
    void copy(std::uint32_t length);
    std::uint32_t pos_state() const;

    std::uint32_t lc_, lp_, pb_;

    // Range encoder.
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    std::uint64_t cache_size_ = 1;
    std::uint32_t shifts_ = 0;
    bool last_decision_shifted_ = false;
    std::vector<std::uint8_t> out_;

    // Model.
    std::array<std::array<cell, 16>, 12> is_match_;
    std::array<cell, 12> is_rep_, is_rep_g0_, is_rep_g1_, is_rep_g2_;
    std::array<std::array<cell, 16>, 12> is_rep0_long_;
    std::array<std::array<cell, 64>, 4> pos_slot_;
    std::array<std::array<cell, 32>, 10> mid_distance_; // slots 4 to 13
    std::array<cell, 16> align_;
    length_cells len_, rep_len_;
    std::vector<std::array<cell, 0x300>> literal_;

    // Decoder view.
    std::uint32_t state_ = 0;
    std::array<std::uint32_t, 4> reps_ = {1, 1, 1, 1};
    std::vector<std::uint8_t> content_;
    bool valid_ = true;
    bool ended_ = false;
};

} // namespace lzma_test
