// Fuzz target: the loader's stream road on arbitrary bytes. The input is a
// whole stream, its 13-byte header included: the properties byte and the
// size come from the input as they would from an image. The main sequence's
// calls run over it (header, properties, decode) with the output area bounded
// to 64 KiB, guards around the output and the workspace, and the stream in a
// heap block of exactly its size.
//
// Besides staying inside its memory, the decoder must give lzma_ok or
// lzma_data_error, leave the stream globals and lc, lp and pb as the header
// reader left them, and agree with liblzma: a stream that liblzma decodes in
// full, the loader decodes in full to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <lzma.h>
#include <memory>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/fuzz/guards.h"

namespace {

// The largest output area; larger sizes in the header are taken modulo one more.
constexpr std::uint32_t max_output = 64 * 1024;
constexpr std::uint8_t output_fill = 0x5A;

struct liblzma_coder {
    lzma_stream s = LZMA_STREAM_INIT;
    ~liblzma_coder() { lzma_end(&s); }
};

// liblzma's reading of the range-coded data: the whole output when it
// decodes it all (an end marker right after allowed), else nothing.
bool liblzma_decodes(std::uint32_t lc, std::uint32_t lp, std::uint32_t pb,
                     std::span<const std::uint8_t> input, std::uint32_t output_size,
                     std::vector<std::uint8_t>& output)
{
    lzma_options_lzma o{};
    o.lc = lc;
    o.lp = lp;
    o.pb = pb;
    // The loader's window is its whole output.
    o.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, output_size);
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(o, output_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    liblzma_coder c;
    if (lzma_raw_decoder(&c.s, filters) != LZMA_OK) {
        return false;
    }
    output.assign(output_size, 0);
    c.s.next_in = input.data();
    c.s.avail_in = input.size();
    c.s.next_out = output.data();
    c.s.avail_out = output.size();
    lzma_ret ret = lzma_code(&c.s, LZMA_FINISH);
    if (ret == LZMA_OK) {
        ret = lzma_code(&c.s, LZMA_FINISH);
    }
    return ret == LZMA_STREAM_END && c.s.total_out == output_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Every image holds the whole header: the packing tool refuses less.
    if (size < lzma_header_size || size > 0xFFFFFFFF) {
        return 0;
    }
    const std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[size]);
    std::memcpy(stream.get(), data, size);

    stream_cursor = stream.get();
    stream_remaining = static_cast<std::uint32_t>(size);
    const std::uint32_t properties = lzma_read_header();
    if (stream_cursor != stream.get() + lzma_header_size ||
        stream_remaining != size - lzma_header_size) {
        fuzz::fail("the header reader did not take exactly 13 bytes");
    }
    const std::uint32_t size_word =
        data[5] | data[6] << 8 | data[7] << 16 | static_cast<std::uint32_t>(data[8]) << 24;
    if (kernel_size != size_word) {
        fuzz::fail("kernel_size is not header bytes 5 to 8, least significant first");
    }

    constexpr lzma_state_record untouched = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, nullptr};
    lzma_decoder_state = untouched;
    if (lzma_decode_properties(properties) != lzma_ok) {
        if (properties < lzma_properties_limit) {
            fuzz::fail("a properties byte below 225 was refused");
        }
        if (std::memcmp(&lzma_decoder_state, &untouched, sizeof untouched) != 0) {
            fuzz::fail("a refused properties byte changed lzma_decoder_state");
        }
        return 0;
    }
    const lzma_state_record split = lzma_decoder_state;
    if (properties >= lzma_properties_limit) {
        fuzz::fail("a properties byte of 225 or more was accepted");
    }
    if (split.lc != properties % 9 || split.lp != properties % 45 / 9 ||
        split.pb != properties / 45) {
        fuzz::fail("the properties byte was split wrongly");
    }

    const std::uint32_t output_size = kernel_size % (max_output + 1);
    const std::uint8_t* const input = stream_cursor;
    const std::uint32_t input_size = stream_remaining;
    fuzz::guarded_area out(output_size, output_fill);
    fuzz::guarded_workspace workspace(split.lc, split.lp);

    const lzma_result result =
        lzma_decode(lzma_decoder_state, input, input_size, out.data(), output_size);

    out.check();
    workspace.check();
    if (result != lzma_ok && result != lzma_data_error) {
        fuzz::fail("lzma_decode gave neither lzma_ok nor lzma_data_error");
    }
    if (stream_cursor != input || stream_remaining != input_size) {
        fuzz::fail("lzma_decode wrote stream_cursor or stream_remaining");
    }
    if (lzma_decoder_state.lc != split.lc || lzma_decoder_state.lp != split.lp ||
        lzma_decoder_state.pb != split.pb || lzma_decoder_state.probs != workspace_start) {
        fuzz::fail("after lzma_decode, lc, lp, pb or probs is not what it should be");
    }

    // liblzma takes lc + lp up to 4 only.
    std::vector<std::uint8_t> reference;
    if (split.lc + split.lp <= LZMA_LCLP_MAX &&
        liblzma_decodes(split.lc, split.lp, split.pb, {input, input_size}, output_size,
                        reference)) {
        if (result != lzma_ok) {
            fuzz::fail("liblzma decodes this stream in full, the loader's decoder refuses it");
        }
        if (!std::equal(reference.begin(), reference.end(), out.bytes().begin())) {
            fuzz::fail("liblzma and the loader's decoder give different bytes");
        }
    }
    return 0;
}
