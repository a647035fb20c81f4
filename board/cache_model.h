// The effect of the 1004Kc's primary caches on what the core sees: a
// write-back data cache, and an instruction cache that is not coherent with
// it. Internal to the board.
//
// The board's RAM buffer is what the core sees through kseg0 (the data
// cache's view). The model keeps a second copy, memory: what RAM itself holds,
// as uncached loads and instruction fetch see it. A line is dirty while the two
// differ; Hit_Writeback_Inv_D makes them agree again. A store that leaves a
// line as memory holds it changes nothing that could be seen, so comparing
// bytes finds every dirty line that matters; stores only mark the lines to
// compare.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "board/board.h"

namespace board {

class cache_model {
  public:
    static constexpr std::uint32_t line_bytes = 32;

    // Starts with memory as RAM holds it: the boot monitor left everything
    // it loaded visible to instruction fetch.
    void start(const std::uint32_t* ram, std::uint32_t ram_bytes);

    // True when the line of physical address p (in RAM) may have changed
    // since a fetch last found it coherent: the one test made on every fetch.
    bool suspect(std::uint32_t p) const { return suspect_[p / line_bytes] != 0; }

    // Checks an instruction at physical address p in a suspect line, fetched
    // through kseg0 (cached) or kseg1 (uncached).
    std::optional<cache_problem> check_fetch(std::uint32_t p, bool cached)
    {
        const std::uint32_t line = p / line_bytes;
        if (dirty(line)) {
            return cache_problem::fetch_not_written_back;
        }
        if (state_[line] > epoch_) {
            // An uncached fetch reads memory and passes the instruction cache by.
            if (!cached) {
                return std::nullopt;
            }
            return (state_[line] & written_since_invalidate) != 0
                       ? cache_problem::fetch_not_invalidated
                       : cache_problem::fetch_before_barrier;
        }
        suspect_[line] = 0;
        return std::nullopt;
    }

    // A store through kseg0: the line may now be dirty.
    void cached_store(std::uint32_t p) { suspect_[p / line_bytes] = 1; }

    // An uncached load from physical address p in RAM.
    std::optional<cache_problem> check_uncached_load(std::uint32_t p) const
    {
        if (dirty(p / line_bytes)) {
            return cache_problem::uncached_load_of_dirty_line;
        }
        return std::nullopt;
    }

    // An uncached store writes memory directly; the instruction cache may
    // still hold the line's old bytes.
    void uncached_store(std::uint32_t p, unsigned width, std::uint32_t value);

    // jr.hb, jalr.hb or eret: later fetches see every invalidation before it.
    void hazard_barrier() { ++epoch_; }

    // The effect of one cache instruction on the line of the given address
    // (kseg0 or kseg1); false for an operation the model does not follow.
    bool operation(std::uint32_t op, std::uint32_t address);

    // Lines of [p, p + length) that instruction fetch would not see as the
    // core wrote them: dirty, or written back since their last Hit_Invalidate_I.
    std::vector<std::uint32_t> incoherent_lines(std::uint32_t p, std::uint32_t length) const;

  private:
    // A line's state: this bit while memory changed since the line was last
    // invalidated in the instruction cache; else the barrier count that a
    // fetch needs to have passed since that invalidation (0: none).
    static constexpr std::uint32_t written_since_invalidate = 0x80000000;
    // The 1004Kc's primary caches: 32 KiB each, 32-byte lines, so an index
    // operation names one of 1,024 line slots (way and set together).
    static constexpr std::uint32_t index_slots = 32 * 1024 / line_bytes;

    bool dirty(std::uint32_t line) const
    {
        return std::memcmp(ram_ + line * (line_bytes / 4), memory_.data() + line * (line_bytes / 4),
                           line_bytes) != 0;
    }
    void write_back(std::uint32_t line);
    // Only a line whose memory changed can come back different, so only
    // such a line waits for a hazard barrier; code that invalidates the
    // whole cache while it runs from unchanged lines runs on.
    void invalidate_instructions(std::uint32_t line)
    {
        if ((state_[line] & written_since_invalidate) != 0) {
            state_[line] = epoch_ + 1;
            suspect_[line] = 1;
        }
    }

    // Names slot for an index operation; once every slot has been named,
    // acts on every line and starts counting again.
    void index_sweep(std::bitset<index_slots>& named, std::uint32_t slot,
                     void (cache_model::*act)(std::uint32_t));

    const std::uint32_t* ram_ = nullptr;
    std::uint32_t lines_ = 0;
    std::vector<std::uint32_t> memory_;
    std::vector<std::uint32_t> state_;
    std::vector<std::uint8_t> suspect_;
    std::uint32_t epoch_ = 0;
    // Index operations on the whole cache act on every line; until every
    // slot has been named, they act on none.
    std::bitset<index_slots> index_wb_d_, index_inv_i_;
};

} // namespace board
