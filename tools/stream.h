// The compressed kernel stream on the host side: compressing a raw kernel
// with liblzma into the loader's format (the 13-byte LZMA header with the
// kernel's exact size), and checking a stream against every limit that the
// loader relies on but does not test when it runs.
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
// Bytes of code and strings that the check, which has no link to look at,
// allows for in front of the stream. The loader has a few kilobytes of each.
constexpr std::uint32_t code_and_strings_allowance = 0x10000;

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

// image_end - link_address for an image whose code and strings take
// prefix_size bytes in front of a stream of stream_size bytes.
constexpr std::uint64_t startup_copy_size(std::uint64_t prefix_size, std::uint64_t stream_size)
{
    return align_up(prefix_size + stream_size, layout::cache_line) + layout::reserved_gap;
}
// The start-up copy's source, from the load address up, must end at or
// below its destination.
constexpr std::uint32_t max_startup_copy = layout::link_address - layout::load_address;

// Each throws refusal(name, ...) with the broken limit.
// Length, properties byte and size field.
void check_header(std::span<const std::uint8_t> stream, const std::string& name);
// The start-up copy, estimated with the code and strings allowance.
void check_estimated_image(std::span<const std::uint8_t> stream, const std::string& name);
// liblzma decodes it to exactly the header's size (an end marker allowed).
void check_decodes(std::span<const std::uint8_t> stream, const std::string& name);

// The three checks above, in that order.
void check(std::span<const std::uint8_t> stream, const std::string& name);

struct compress_options {
    std::uint32_t lc = 1;
    std::uint32_t lp = 2;
    std::uint32_t pb = 2;
    std::uint32_t dictionary_size = 8u << 20;
    std::uint32_t preset = 9;
    bool extreme = true;
};

// A stream of the loader's format for a kernel of 1 to 0x1FFF000 bytes;
// refuses (naming kernel_name) a kernel outside that range.
bytes compress(std::span<const std::uint8_t> kernel, const compress_options& options,
               const std::string& kernel_name);

} // namespace pack::stream
