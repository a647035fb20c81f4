// Fuzz target: a round trip. The input's first two bytes choose the encoder's
// settings, the rest is the content: liblzma compresses it with those lc, lp
// and pb, with or without an end marker, the stream gets the loader's header
// with the exact size, and the loader's stream road must decode it to the
// content, byte for byte, inside its guards.
//
// With an end marker the output area may also be larger than the content:
// the marker ends the decode and the rest of the area stays as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <lzma.h>
#include <memory>
#include <span>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/fuzz/guards.h"

namespace {

constexpr std::size_t settings_bytes = 2;
constexpr std::size_t max_content = 64 * 1024;
constexpr std::uint8_t output_fill = 0x5A;

// liblzma's limit on lc + lp.
struct lc_lp {
    std::uint32_t lc, lp;
};
constexpr lc_lp lc_lp_pairs[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {1, 1}, {2, 1},
                                 {3, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {0, 4}};
constexpr std::uint32_t pb_values = 5;
constexpr std::uint32_t presets = 10;

struct settings {
    std::uint32_t lc, lp, pb;
    std::uint32_t preset; // with LZMA_PRESET_EXTREME or not
    bool end_marker;
    std::uint32_t extra_room; // output area beyond the content (end marker only)
};

settings settings_from(const std::uint8_t* b)
{
    settings s{};
    const lc_lp pair = lc_lp_pairs[b[0] % std::size(lc_lp_pairs)];
    s.lc = pair.lc;
    s.lp = pair.lp;
    s.pb = b[0] / std::size(lc_lp_pairs) % pb_values;
    s.preset = b[1] % presets | ((b[1] & 0x10) != 0 ? LZMA_PRESET_EXTREME : 0);
    s.end_marker = (b[1] & 0x20) != 0;
    s.extra_room = s.end_marker ? (b[1] >> 6) * 100u : 0;
    return s;
}

// The loader's stream: properties byte, dictionary size, exact size, then
// what liblzma's raw LZMA1 encoder writes.
std::vector<std::uint8_t> compress(const settings& s, std::span<const std::uint8_t> content)
{
    lzma_options_lzma o{};
    if (lzma_lzma_preset(&o, s.preset)) {
        fuzz::fail("liblzma refused a preset");
    }
    o.lc = s.lc;
    o.lp = s.lp;
    o.pb = s.pb;
    // The presets' dictionaries reach 64 MiB; the content is far smaller.
    o.dict_size = LZMA_DICT_SIZE_MIN * 16;
    o.ext_flags = s.end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) {
        fuzz::fail("liblzma cannot set up its encoder");
    }
    std::vector<std::uint8_t> out(lzma_header_size + content.size() + content.size() / 2 + 1024);
    out[0] = static_cast<std::uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
    for (int i = 0; i < 4; ++i) {
        out[1 + i] = static_cast<std::uint8_t>(o.dict_size >> (8 * i));
        out[5 + i] = static_cast<std::uint8_t>(content.size() >> (8 * i));
        out[9 + i] = 0;
    }
    strm.next_in = content.data();
    strm.avail_in = content.size();
    strm.next_out = out.data() + lzma_header_size;
    strm.avail_out = out.size() - lzma_header_size;
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(lzma_header_size + strm.total_out);
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) {
        fuzz::fail("liblzma did not finish the stream");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < settings_bytes || size - settings_bytes > max_content) {
        return 0;
    }
    const settings s = settings_from(data);
    const std::span<const std::uint8_t> content(data + settings_bytes, size - settings_bytes);
    const std::vector<std::uint8_t> packed = compress(s, content);
    // Exactly sized, so that a read past the stream's end is caught.
    const std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[packed.size()]);
    std::memcpy(stream.get(), packed.data(), packed.size());

    stream_cursor = stream.get();
    stream_remaining = static_cast<std::uint32_t>(packed.size());
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok) {
        fuzz::fail("the properties of a liblzma stream were refused");
    }
    if (kernel_size != content.size()) {
        fuzz::fail("the header reader took another size than the one written");
    }
    const std::uint32_t output_size = kernel_size + s.extra_room;
    fuzz::guarded_area out(output_size, output_fill);
    fuzz::guarded_workspace workspace(lzma_decoder_state.lc, lzma_decoder_state.lp);
    const lzma_result result =
        lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, out.data(), output_size);
    out.check();
    workspace.check();
    if (result != lzma_ok) {
        fuzz::fail("a liblzma stream did not decode");
    }
    const auto area = out.bytes();
    if (!std::equal(content.begin(), content.end(), area.begin())) {
        fuzz::fail("the round trip gave other bytes");
    }
    if (!std::all_of(area.begin() + content.size(), area.end(),
                     [](std::uint8_t b) { return b == output_fill; })) {
        fuzz::fail("the decoder wrote past the end marker");
    }
    return 0;
}
