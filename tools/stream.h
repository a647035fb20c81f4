// The compressed kernel stream on the host side: compressing a raw kernel
// with liblzma into the loader's format (the 13-byte LZMA header with the
// kernel's exact size), and checking a stream by running the loader's own
// header reader and decoder over it, with liblzma as a second opinion.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tools/bytes.h"

namespace pack::stream {

// The header and the 5 bytes that start the range decoder.
constexpr std::uint32_t min_size = lzma_header_size + 5;

struct header {
    std::uint8_t properties = 0;
    std::uint32_t dictionary_size = 0;
    std::uint64_t size = 0; // all 64 bits; the loader uses the low 32
    std::uint32_t lc = 0, lp = 0, pb = 0;

    bool properties_valid() const { return properties < lzma_properties_limit; }
    std::uint32_t kernel_size() const { return static_cast<std::uint32_t>(size); }
};

// Needs at least the 13 header bytes.
header read_header(std::span<const std::uint8_t> stream);

// The decoder's workspace for lc and lp: 4-byte probability cells.
constexpr std::uint32_t workspace_bytes(std::uint32_t lc, std::uint32_t lp)
{
    return 4 * lzma_cell_count(lc, lp);
}

// The start-up copy's source, from the load address up, must end at or
// below its destination.
constexpr std::uint32_t max_startup_copy = layout::link_address - layout::load_address;

// What the check found in a stream that it accepts.
struct verdict {
    header h;
    // Bytes at the stream's end that the decode never needs.
    std::uint64_t unused = 0;
    // liblzma decoded it too and agreed; otherwise why it could not.
    bool second_opinion = false;
    const char* no_second_opinion = "";
};

// Each throws refusal(name, ...) with the broken limit.
// Length, properties byte and size field.
void check_header(std::span<const std::uint8_t> stream, const std::string& name);
// The longest stream file that an image can hold: the image holds the
// whole file and the reserved gap after it.
constexpr std::uint32_t max_stream_size = max_startup_copy - layout::reserved_gap;

// A stream file longer than that, judged from its size alone, before it is
// read.
void check_stream_size(std::uint64_t size, const std::string& name);

// The header, then the loader's decode: it passes when, and only when, the
// loader would decode exactly the header's size of bytes and say "done!".
// Where liblzma can decode the stream (lc + lp <= 4, a first range-coder
// byte of 0) it decodes it as well, and any difference in the bytes either
// writes is refused as a decoder fault. The image's size is not checked
// here: only the link decides it.
verdict check(std::span<const std::uint8_t> stream, const std::string& name);

struct compress_options {
    std::uint32_t lc = 1;
    std::uint32_t lp = 2;
    std::uint32_t pb = 2;
    std::uint32_t dictionary_size = 8u << 20;
    std::uint32_t preset = 9;
    bool extreme = true;
};

// Refuses (naming kernel_name) a kernel size outside 1 to 0x1FFF000 bytes.
void check_kernel_size(std::uint64_t size, const std::string& kernel_name);

// A stream of the loader's format for a kernel of 1 to 0x1FFF000 bytes;
// refuses (naming kernel_name) a kernel outside that range.
bytes compress(std::span<const std::uint8_t> kernel, const compress_options& options,
               const std::string& kernel_name);

} // namespace pack::stream
