// Guard regions around the decoder's output area and its workspace.
#include "tests/fuzz/guards.h"

#include <algorithm>
#include <cstring>
#include <sanitizer/asan_interface.h>

#include "boot/layout.h"

namespace fuzz {
namespace {

// Whether count values from p all still equal fill. The guard is poisoned;
// it is read through a gap in the poison made for the check alone.
template <typename T> bool guard_holds(const T* p, std::size_t count, T fill)
{
    ASAN_UNPOISON_MEMORY_REGION(p, count * sizeof(T));
    const bool ok = std::all_of(p, p + count, [fill](T v) { return v == fill; });
    ASAN_POISON_MEMORY_REGION(p, count * sizeof(T));
    return ok;
}

} // namespace

guarded_area::guarded_area(std::size_t size, std::uint8_t area_fill)
    : block_(new std::uint8_t[size + 2 * guard_bytes]), size_(size)
{
    std::memset(block_, guard_fill, guard_bytes);
    std::memset(block_ + guard_bytes, area_fill, size);
    std::memset(block_ + guard_bytes + size, guard_fill, guard_bytes);
    ASAN_POISON_MEMORY_REGION(block_, guard_bytes);
    ASAN_POISON_MEMORY_REGION(block_ + guard_bytes + size, guard_bytes);
}

guarded_area::~guarded_area()
{
    ASAN_UNPOISON_MEMORY_REGION(block_, size_ + 2 * guard_bytes);
    delete[] block_;
}

void guarded_area::check() const
{
    if (!guard_holds(block_, guard_bytes, guard_fill)) {
        fail("the guard below the output area was written");
    }
    if (!guard_holds(block_ + guard_bytes + size_, guard_bytes, guard_fill)) {
        fail("the guard above the output area was written");
    }
}

guarded_workspace::guarded_workspace(std::uint32_t lc, std::uint32_t lp)
    : after_cells_(workspace_start + lzma_cell_count(lc, lp))
{
    // With lc + lp = 12 the cells reach the fixed guard above, which is this one.
    if (lzma_cell_count(lc, lp) < workspace_cells_max) {
        for (std::size_t i = 0; i < workspace_guard_words; ++i) {
            after_cells_[i] = workspace_guard_fill;
        }
        ASAN_POISON_MEMORY_REGION(after_cells_, guard_bytes);
    }
}

guarded_workspace::~guarded_workspace()
{
    if (after_cells_ < workspace_start + workspace_cells_max) {
        ASAN_UNPOISON_MEMORY_REGION(after_cells_, guard_bytes);
    }
}

void guarded_workspace::check() const
{
    if (!guard_holds(workspace_start - workspace_guard_words, workspace_guard_words,
                     workspace_guard_fill)) {
        fail("the guard below the workspace was written");
    }
    if (!guard_holds<std::uint32_t>(after_cells_, workspace_guard_words, workspace_guard_fill)) {
        fail("the guard above the stream's probability cells was written");
    }
    const std::uint32_t* const top = workspace_start + workspace_cells_max;
    if (after_cells_ != top && !guard_holds(top, workspace_guard_words, workspace_guard_fill)) {
        fail("the guard above the workspace was written");
    }
}

} // namespace fuzz
