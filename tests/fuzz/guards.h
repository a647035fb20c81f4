// Guard regions for the fuzz targets: memory on both sides of the decoder's
// output area and of its probability-cell workspace that must never be
// touched. Each guard holds a fill pattern and is poisoned for
// AddressSanitizer, so a stray access stops the run at the instruction that
// made it; the pattern is checked again afterwards all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lzma/lzma.h"
#include "tests/fuzz/fail.h"

namespace fuzz {

// Bytes of each guard.
constexpr std::size_t guard_bytes = 4096;
constexpr std::uint8_t guard_fill = 0xA5;

// An output area of size bytes, in one heap block with a guard before and
// after it. The area itself starts filled with area_fill.
class guarded_area {
  public:
    guarded_area(std::size_t size, std::uint8_t area_fill);
    ~guarded_area();
    guarded_area(const guarded_area&) = delete;
    guarded_area& operator=(const guarded_area&) = delete;

    std::uint8_t* data() { return block_ + guard_bytes; }
    std::span<const std::uint8_t> bytes() const { return {block_ + guard_bytes, size_}; }

    // Fails the run unless both guards still hold their fill.
    void check() const;

  private:
    std::uint8_t* block_;
    std::size_t size_;
};

// The fuzz build's workspace (workspace.cpp): a guard, room for the largest
// cell count (lc + lp = 12), another guard. workspace_start is its cells.
constexpr std::size_t workspace_guard_words = guard_bytes / 4;
constexpr std::size_t workspace_cells_max = lzma_cell_count(8, 4);
constexpr std::uint32_t workspace_guard_fill = 0xA5A5A5A5;
extern "C" std::uint32_t fuzz_workspace_area[];

// The workspace of the fuzz build: guard words below
// workspace_start and above the largest cell count, and, for one decode, a
// guard right after the cells that the stream's lc and lp ask for.
class guarded_workspace {
  public:
    guarded_workspace(std::uint32_t lc, std::uint32_t lp);
    ~guarded_workspace();
    guarded_workspace(const guarded_workspace&) = delete;
    guarded_workspace& operator=(const guarded_workspace&) = delete;

    // Fails the run unless every guard still holds its fill.
    void check() const;

  private:
    std::uint32_t* after_cells_;
};

} // namespace fuzz
