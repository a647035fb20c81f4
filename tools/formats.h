// Files that are something other than what they are given as. The commonest
// mistakes in building an image are a kernel in the wrong container (its ELF
// file, an already compressed kernel, a boot monitor's image) and a stream in
// the wrong one (xz's own format): each is known by its first bytes and
// named for what it is, rather than packed, or refused for a symptom.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pack::formats {

// For a raw kernel: throws refusal(name, ...) for a file that is certainly
// an ELF file, a legacy U-Boot image, or compressed (xz, gzip, zstd, or an
// LZMA stream that decodes to its end), saying what it is and what to give
// instead. A file that only looks like one of these (its magic without the
// header that follows it, an LZMA header that does not decode) is a guess:
// the returned warning says what was seen, and the file is packed as it is.
std::optional<std::string> check_kernel(std::span<const std::uint8_t> kernel,
                                        const std::string& name);

// For a stream: throws refusal(name, ...) for an .xz, gzip, zstd or ELF
// file or a legacy U-Boot image, before its first byte is read as LZMA
// properties.
void check_stream(std::span<const std::uint8_t> stream, const std::string& name);

} // namespace pack::formats
