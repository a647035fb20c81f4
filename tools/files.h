// Reading inputs whole, and writing outputs atomically: each output is
// written to a temporary file beside it and renamed into place, so that a
// failure at any point leaves no output file, whole or partial, behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/bytes.h"

namespace pack::files {

// Far above every limit of the tool's inputs (a kernel, a stream, an image
// of at most 0x1FFF000 bytes, a link of the loader), so that each input's
// own limit names the broken rule; this one only keeps an absurd file from
// being read into memory at all.
constexpr std::uint64_t max_input_size = std::uint64_t{1} << 30;

// Throws refusal(path, ...) when the file cannot be read, or is larger
// than max_input_size.
bytes read(const std::string& path);

struct output {
    std::string path;
    std::span<const std::uint8_t> contents;
};

// All outputs or none: each is written in full before the first is renamed
// into place, and a failure removes whatever this call had put in place.
// An older file at a path is replaced only on success. Throws refusal(path, ...).
void write_all(std::span<const output> outputs);

} // namespace pack::files
