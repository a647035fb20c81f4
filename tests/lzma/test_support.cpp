// Decoder runs over exactly sized buffers, input files, liblzma as the
// reference encoder and decoder, and the random symbol mix of the test encoder.
#include "tests/lzma/test_support.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <lzma.h>
#include <memory>
#include <stdexcept>

#include "boot/layout.h"

namespace lzma_test {
namespace {

// An exactly sized heap block; new[] of 0 bytes still gives a distinct
// pointer that must never be dereferenced.
std::unique_ptr<std::uint8_t[]> exact_copy(const std::vector<std::uint8_t>& bytes)
{
    // A vector may hold more capacity than its size, so a read just past the end could stay inside
    // its allocation; this block ends where the input ends.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    return block;
}

decode_run decode_into_fresh_area(const std::uint8_t* input, std::uint32_t input_size,
                                  std::uint32_t output_size, std::uint32_t area_size)
{
    // The decoder is told only output_size, so an area larger than that leaves a tail of canary
    // bytes that shows writes past the output. A smaller area would promise the decoder room that
    // does not exist.
    if (area_size < output_size) {
        throw std::invalid_argument("output area smaller than output_size");
    }
    std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[area_size]);
    std::fill(area.get(), area.get() + area_size, canary);
    const lzma_result result =
        lzma_decode(lzma_decoder_state, input, input_size, area.get(), output_size);
    return {result, std::vector<std::uint8_t>(area.get(), area.get() + area_size)};
}

} // namespace

decode_run decode(const std::vector<std::uint8_t>& range_coded, std::uint8_t properties,
                  std::uint32_t output_size, std::uint32_t area_size)
{
    if (lzma_decode_properties(properties) != lzma_ok) {
        throw std::invalid_argument("properties byte refused");
    }
    const auto input = exact_copy(range_coded);
    return decode_into_fresh_area(input.get(), static_cast<std::uint32_t>(range_coded.size()),
                                  output_size, area_size);
}

decode_run decode_stream(const std::vector<std::uint8_t>& stream)
{
    const auto block = exact_copy(stream);
    // The globals point into block, which is freed on return, so they hold only for this call and
    // are set afresh by the next one.
    stream_cursor = block.get();
    stream_remaining = static_cast<std::uint32_t>(stream.size());
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok) {
        throw std::invalid_argument("properties byte refused");
    }
    // The cursor and the count are passed as lzma_read_header left them, so the header must be
    // read first. Area and output have the same size here, which leaves no canary tail.
    return decode_into_fresh_area(stream_cursor, stream_remaining, kernel_size, kernel_size);
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string mips_library(const std::string& name)
{
    const std::string path = "/usr/mipsel-linux-gnu/lib/" + name;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error(path + " is missing: install the cross toolchain (make deps)");
    }
    return path;
}

void patch_size(std::vector<std::uint8_t>& stream, std::uint64_t size)
{
    // Lowest byte first: a size of 1536 (0x600) puts 0x00 in byte 5, 0x06 in byte 6 and 0 in the
    // rest. A stream shorter than 13 bytes makes at() throw.
    for (int i = 0; i < 8; ++i) {
        stream.at(5 + i) = static_cast<std::uint8_t>(size >> (8 * i));
    }
}

std::vector<std::uint8_t> liblzma_compress(const std::vector<std::uint8_t>& data, std::uint32_t lc,
                                           std::uint32_t lp, std::uint32_t pb, std::uint32_t preset)
{
    lzma_options_lzma options;
    // Returns true on failure. It fills in every option, so lc, lp and pb must be set after it.
    if (lzma_lzma_preset(&options, preset)) {
        throw std::invalid_argument("unknown liblzma preset");
    }
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) {
        throw std::runtime_error("liblzma refused the encoder options");
    }
    // lzma_code runs once and the buffer never grows, so all the output must fit: 1000 input bytes
    // get 5596. If it did not fit, ret would not be LZMA_STREAM_END and the function would throw.
    std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(out.size() - strm.avail_out);
    // Comes before the check of ret, so that the encoder's memory is freed on the failing path
    // too.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) {
        throw std::runtime_error("liblzma encoding failed");
    }
    patch_size(out, data.size());
    return out;
}

liblzma_run liblzma_decode(const std::vector<std::uint8_t>& range_coded, std::uint8_t properties,
                           std::uint32_t output_size)
{
    lzma_options_lzma options{};
    // Undoes (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 10 % 5 = 0 and pb 2.
    options.lc = properties % 9;
    options.lp = properties / 9 % 5;
    options.pb = properties / 45;
    options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, output_size);
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, output_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
        throw std::invalid_argument("liblzma refused the decoder options");
    }
    liblzma_run run{false, std::vector<std::uint8_t>(output_size)};
    strm.next_in = range_coded.data();
    strm.avail_in = range_coded.size();
    strm.next_out = run.output.data();
    strm.avail_out = run.output.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    // The first call can fill the output and return LZMA_OK before it reports the end; one more
    // call lets it do so.
    if (ret == LZMA_OK) {
        ret = lzma_code(&strm, LZMA_FINISH);
    }
    // Damaged input throws nothing: it gives complete as false, with the bytes delivered so far
    // kept in output.
    run.complete = ret == LZMA_STREAM_END && strm.total_out == output_size;
    run.output.resize(strm.total_out);
    lzma_end(&strm);
    return run;
}

void random_symbols(test_encoder& encoder, std::mt19937& rng, std::uint32_t count)
{
    // Both bounds are included. The distribution's algorithm is up to the standard library, so a
    // seed repeats its mix only with the same one.
    const auto pick = [&rng](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    const auto length = [&pick] {
        const std::uint32_t range = pick(0, 9);
        if (range < 4) {
            return pick(2, 9);
        }
        return range < 7 ? pick(10, 17) : pick(18, 273);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto pos = static_cast<std::uint32_t>(encoder.content().size());
        // At position 0 no distance is valid, so the first symbol is forced to be a literal. After
        // that, literals take 50 in 100, new matches 20, long reps 15 and short reps 15.
        const std::uint32_t kind = pos == 0 ? 0 : pick(0, 99);
        if (kind < 50) {
            auto byte = static_cast<std::uint8_t>(pick(0, 255));
            // States from 7 up follow a match or a rep, where a literal is coded against the byte
            // at distance rep(0). Random bytes would seldom agree with it for long, so two in
            // three start from that byte, and half of those get one bit flipped.
            if (encoder.state() >= 7 && pick(0, 2) != 0) {
                byte = encoder.content()[pos - encoder.rep(0)];
                if (pick(0, 1) != 0) {
                    byte ^= static_cast<std::uint8_t>(1u << pick(0, 7));
                }
            }
            encoder.literal(byte);
        } else if (kind < 70) {
            // Every distance range up to the content's size equally often.
            const std::uint32_t bits = pick(0, static_cast<std::uint32_t>(std::bit_width(pos)) - 1);
            // With pos 10, bits runs from 0 to 3: 2 gives distances 4 to 7, and 3 gives 8 to 10,
            // cut off at pos. As 1 << bits never exceeds pos, lo stays at or below hi.
            const std::uint32_t lo = 1u << bits;
            const std::uint32_t hi = std::min((2u << bits) - 1, pos);
            encoder.match(pick(lo, hi), length());
        } else if (kind < 85) {
            // Any index is valid: the distances start at 1, pos is at least 1 here, and content
            // never shrinks below a distance used earlier.
            encoder.long_rep(pick(0, 3), length());
        } else {
            encoder.short_rep();
        }
    }
}

} // namespace lzma_test
