// Builds loader images for tests and benchmarks the way a user does: the
// packing tool compresses a kernel, tools/link-image links the cross-built
// loader objects around the stream and wraps the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace image {

using bytes = std::vector<std::uint8_t>;

struct built {
    std::filesystem::path dir;
    std::filesystem::path elf;  // the ELF wrapping
    std::filesystem::path bin;  // the raw image
    std::filesystem::path link; // the link, with every symbol
    std::map<std::string, std::uint32_t> symbols;
    bytes image; // the raw image's bytes

    // The value of a symbol of the link; throws when there is none.
    std::uint32_t sym(const std::string& name) const;
};

struct compression {
    unsigned lc = 1, lp = 2, pb = 2;
    unsigned preset = 9; // with the extreme flag, as the packing tool does by default
};

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// A fresh, empty directory for one test process's files under the build tree.
std::filesystem::path scratch_dir(const std::string& name);

// Compresses raw with the packing tool: exact size in the header, end marker after.
bytes compress(std::span<const std::uint8_t> raw, const compression& how = {});

// Compresses raw with the LZMA SDK's lzma_alone, an encoder independent of
// liblzma that also takes lc up to 8 and lp up to 4; the header carries the
// exact size.
bytes compress_with_lzma_alone(std::span<const std::uint8_t> raw, const compression& how,
                               unsigned dictionary_log2 = 23);

// Links an image around stream. unchecked skips the packing tool's stream
// check, for images whose streams the loader itself must refuse.
built build_from_stream(const std::string& name, std::span<const std::uint8_t> stream,
                        bool unchecked = false);

// Compresses raw (the same way make image does) and builds the image.
built build_from_kernel(const std::string& name, std::span<const std::uint8_t> raw,
                        const compression& how = {});

// The demo kernel that make builds (build/demo/demo.bin).
bytes demo_kernel();

// The code of the cross toolchain's MIPS C library, cut out of its ELF file
// as a raw image: 1.5 MB of real MIPS code that is no kernel.
bytes mips_library_code();

// A real MIPS Linux kernel from the package registry, cached; an empty path
// when it cannot be had, and then why in *why_not (the caller skips and says
// so). slice: only the first slice bytes, when non-zero.
std::filesystem::path real_kernel(std::uint32_t slice = 0, std::string* why_not = nullptr);

} // namespace image
