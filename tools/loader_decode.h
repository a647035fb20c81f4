// The loader's own stream reader and decoder run over a stream on the host,
// exactly as the main sequence runs them: the header through
// stream_get_byte, the properties, then lzma_decode into a buffer of the
// header's size and its final input test. The packing tool judges every
// stream by what this reports.
#pragma once

#include <cstdint>
#include <span>

#include "tools/bytes.h"

namespace pack::loader_decode {

enum class outcome {
    decoded,             // lzma_ok with every byte of the header's size written
    end_marker,          // lzma_ok, but the end marker came before that size
    input_ran_out,       // lzma_data_error: a decision needed a byte past the end
    before_output_start, // lzma_data_error: a match or rep reached before the output
    final_input_test,    // lzma_data_error: the final input test found no byte
};

struct reading {
    outcome how = outcome::decoded;
    std::uint32_t size = 0;    // the header's size, the decode's output size
    std::uint32_t written = 0; // bytes written before the decode ended
    // For decoded and end_marker: the shortest prefix of the stream, header
    // included, that decodes the same; the bytes after it are never used.
    std::uint64_t needed = 0;
};

// Precondition: the header passes the format's checks (at least 18 bytes,
// properties below 225, a size of 1 to 0x1FFF000). output gets the bytes
// that the decode writes (the first `written` of them are its output).
reading run(std::span<const std::uint8_t> stream, bytes& output);

} // namespace pack::loader_decode
