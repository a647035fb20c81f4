// Helpers shared by the decoder's tests: running lzma_decode over exactly
// sized heap buffers (so that AddressSanitizer flags any stray access), real
// input files, liblzma as a reference encoder and decoder, and random symbol mixes for
// the test encoder.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"

namespace lzma_test {

// Fill of the output area before a decode: bytes still holding it were
// never written (the cases choose content that makes this unambiguous).
constexpr std::uint8_t canary = 0xA5;

struct decode_run {
    lzma_result result;
    std::vector<std::uint8_t> area; // the whole output area after the call
};

// Decodes range-coded bytes (no header) with the given properties byte into
// an area of area_size bytes (at least output_size), first filled with
// canary. Input and area live in heap blocks of exactly their sizes.
decode_run decode(const std::vector<std::uint8_t>& range_coded, std::uint8_t properties,
                  std::uint32_t output_size, std::uint32_t area_size);
inline decode_run decode(const std::vector<std::uint8_t>& range_coded, std::uint8_t properties,
                         std::uint32_t output_size)
{
    return decode(range_coded, properties, output_size, output_size);
}

// The main sequence's road over a whole stream, header included: the stream
// globals, lzma_read_header, lzma_decode_properties, then lzma_decode into
// exactly kernel_size bytes.
decode_run decode_stream(const std::vector<std::uint8_t>& stream);

std::vector<std::uint8_t> read_file(const std::string& path);

// A MIPS library of the cross toolchain: real MIPS32 code and data.
std::string mips_library(const std::string& name);

// Writes the exact unpacked size into header bytes 5 to 12.
void patch_size(std::vector<std::uint8_t>& stream, std::uint64_t size);

// A .lzma stream of data from liblzma's encoder (all-ones size, end marker),
// with the exact size patched in. lc + lp must be at most 4 (liblzma's limit).
std::vector<std::uint8_t> liblzma_compress(const std::vector<std::uint8_t>& data, std::uint32_t lc,
                                           std::uint32_t lp, std::uint32_t pb,
                                           std::uint32_t preset);

// liblzma's reading of range-coded bytes (no header) with the given
// properties byte, its window as large as the output, as the loader's
// decoder has it: the bytes it delivers before it stops, and whether that is
// all of output_size (an end marker right after allowed). On damaged input
// it stops where it finds the damage. lc + lp must be at most 4 (liblzma's
// limit).
struct liblzma_run {
    bool complete;
    std::vector<std::uint8_t> output;
};
liblzma_run liblzma_decode(const std::vector<std::uint8_t>& range_coded, std::uint8_t properties,
                           std::uint32_t output_size);

// Writes count random symbols of every kind, each one valid where it stands:
// literals (matched ones often equal to or one bit off their match byte),
// matches over every distance range the content allows, long reps of all
// four distances, short reps, and lengths from all three length ranges.
void random_symbols(test_encoder& encoder, std::mt19937& rng, std::uint32_t count);

} // namespace lzma_test
