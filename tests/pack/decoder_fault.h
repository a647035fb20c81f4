// The fault that tests/pack/decoder_fault.cpp injects into the loader's
// decoder in the fault-injection test build.
#pragma once

#include <cstdint>

namespace decoder_fault {

struct fault {
    std::uint32_t flip_at = ~0u; // output byte whose low bit is flipped
    std::uint32_t stop_at = 0;   // non-zero: a data error after this many bytes
};

extern fault injected;

} // namespace decoder_fault
