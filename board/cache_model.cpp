// The cache model's rarer work: the cache instructions, uncached stores and
// the check of a range after the run.
#include "board/cache_model.h"

#include <algorithm>

namespace board {
namespace {

// Cache instructions besides the two the loader uses (rt field of cache).
namespace op {
constexpr std::uint32_t index_invalidate_i = 0x00;
constexpr std::uint32_t index_writeback_inv_d = 0x01;
constexpr std::uint32_t index_load_tag_i = 0x04;
constexpr std::uint32_t index_load_tag_d = 0x05;
constexpr std::uint32_t hit_writeback_d = 0x19;
} // namespace op

// Operations on the secondary and tertiary caches (the two low bits of the
// code) leave the primary caches, and so the model, as they were.
constexpr bool on_primary_caches(std::uint32_t code)
{
    // 0x19 & 3 is 1, a primary cache; 0x1B & 3 is 3, so that operation is left out of the model.
    return (code & 3) < 2;
}

} // namespace

// ram is kept as a pointer while memory_ takes a copy, so the buffer must outlive the model and
// stay where it is. Call this once the image is in place: later changes to RAM make lines dirty.
void cache_model::start(const std::uint32_t* ram, std::uint32_t ram_bytes)
{
    ram_ = ram;
    lines_ = ram_bytes / line_bytes;
    memory_.assign(ram, ram + ram_bytes / 4);
    state_.assign(lines_, 0);
    suspect_.assign(lines_, 0);
}

void cache_model::uncached_store(std::uint32_t p, unsigned width, std::uint32_t value)
{
    auto* const at = reinterpret_cast<std::uint8_t*>(memory_.data()) + p;
    // A store of the bytes already there leaves the state alone, so it cannot undo an
    // invalidation. width may be at most 4, the size of value.
    if (std::memcmp(at, &value, width) != 0) {
        std::memcpy(at, &value, width);
        state_[p / line_bytes] = written_since_invalidate;
        suspect_[p / line_bytes] = 1;
    }
}

void cache_model::write_back(std::uint32_t line)
{
    if (dirty(line)) {
        std::copy_n(ram_ + line * (line_bytes / 4), line_bytes / 4,
                    memory_.begin() + line * (line_bytes / 4));
        state_[line] = written_since_invalidate;
        suspect_[line] = 1;
    }
}

void cache_model::index_sweep(std::bitset<index_slots>& named, std::uint32_t slot,
                              void (cache_model::*act)(std::uint32_t))
{
    named.set(slot);
    // Repeated slots count once and their order does not matter: 1,023 different slots do nothing,
    // and the last one acts on all of RAM's lines.
    if (named.all()) {
        named.reset();
        for (std::uint32_t line = 0; line < lines_; ++line) {
            (this->*act)(line);
        }
    }
}

bool cache_model::operation(std::uint32_t code, std::uint32_t address)
{
    const std::uint32_t p = address & 0x1FFFFFFF;
    const bool in_ram = p / line_bytes < lines_;
    const std::uint32_t slot = p / line_bytes % index_slots;
    switch (code) {
    case cache_op::hit_writeback_inv_d:
    case op::hit_writeback_d:
        if (in_ram) {
            write_back(p / line_bytes);
        }
        // An address outside RAM also counts as followed: there is no line to change.
        return true;
    case cache_op::hit_invalidate_i:
        if (in_ram) {
            invalidate_instructions(p / line_bytes);
        }
        return true;
    case op::index_writeback_inv_d:
        index_sweep(index_wb_d_, slot, &cache_model::write_back);
        return true;
    case op::index_invalidate_i:
        index_sweep(index_inv_i_, slot, &cache_model::invalidate_instructions);
        return true;
    case op::index_load_tag_i:
    case op::index_load_tag_d:
        return true;
    default:
        return !on_primary_caches(code);
    }
}

std::vector<std::uint32_t> cache_model::incoherent_lines(std::uint32_t p,
                                                         std::uint32_t length) const
{
    std::vector<std::uint32_t> out;
    // Without this return, p + length - 1 would wrap for p = 0 and the loop would run far past the
    // arrays.
    if (length == 0) {
        return out;
    }
    // Partly covered lines count whole: p 0x1010 with length 0x20 checks the lines at 0x1000 and
    // 0x1020. The range must lie in RAM, since line indexes the arrays directly. A line
    // invalidated but still waiting for a barrier is not listed.
    for (std::uint32_t line = p / line_bytes; line <= (p + length - 1) / line_bytes; ++line) {
        if (dirty(line) || (state_[line] & written_since_invalidate) != 0) {
            out.push_back(line * line_bytes);
        }
    }
    return out;
}

} // namespace board
