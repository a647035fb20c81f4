// The layout rules that a link of the loader must meet, checked on the linked
// ELF file before the image is cut out of it: the order and alignment of
// code, zero fill, strings and stream, the reserved gap, the globals, the
// stack and the workspace, and the start-up copy's limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/bytes.h"
#include "tools/elf_read.h"

namespace pack::link_layout {

// The addresses that the link fixed, and the image cut from it.
struct image_layout {
    std::uint32_t link_address = 0;
    std::uint32_t strings_start = 0;
    std::uint32_t payload_start = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t image_end = 0;
    std::uint32_t globals_start = 0;
    std::uint32_t stack_top = 0;
    std::uint32_t workspace_start = 0;
    bytes image; // [link_address, payload_end)
};

// Throws refusal(link_name, ...) naming the first broken rule. stream is the
// stream that the link must carry as the image's tail; an image too large for
// the start-up copy is the stream's fault, so that refusal names stream_name
// (link_name when it is empty).
image_layout check(const elf_read::elf_file& link, std::span<const std::uint8_t> stream,
                   const std::string& link_name, const std::string& stream_name = {});

} // namespace pack::link_layout
