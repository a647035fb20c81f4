// The decoder's workspace for the fuzz build. Unlike
// tools/loader_workspace.cpp, it sits between two guards: the decoder
// addresses its cells through workspace_start, which is placed guard_bytes
// into one larger array so that both neighbours are ours.
#include <sanitizer/asan_interface.h>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/fuzz/guards.h"

extern "C" {

alignas(64) std::uint32_t
    fuzz_workspace_area[2 * fuzz::workspace_guard_words + fuzz::workspace_cells_max];

} // extern "C"

// workspace_start is an array the code never sizes, so a symbol inside the
// larger array serves; an assembler alias is the one way to make one. The
// offset must be a literal there.
static_assert(fuzz::guard_bytes == 4096);
asm(".globl workspace_start\n"
    ".set workspace_start, fuzz_workspace_area + 4096\n");

namespace {

// The two fixed guards hold their fill and are poisoned from the start.
struct fixed_guards {
    fixed_guards()
    {
        std::uint32_t* const below = fuzz_workspace_area;
        std::uint32_t* const above =
            fuzz_workspace_area + fuzz::workspace_guard_words + fuzz::workspace_cells_max;
        for (std::size_t i = 0; i < fuzz::workspace_guard_words; ++i) {
            below[i] = fuzz::workspace_guard_fill;
            above[i] = fuzz::workspace_guard_fill;
        }
        ASAN_POISON_MEMORY_REGION(below, fuzz::guard_bytes);
        ASAN_POISON_MEMORY_REGION(above, fuzz::guard_bytes);
    }
} const guards_at_start;

} // namespace
