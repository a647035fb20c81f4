// Compressing a kernel with liblzma and checking a stream before it goes into
// an image. The loader trusts its stream: it tests only the properties byte
// and the size word, so everything else it relies on is checked here.
#include "tools/stream.h"

#include <algorithm>
#include <cstdio>
#include <lzma.h>
#include <memory>

#include "tools/errors.h"

namespace pack::stream {
namespace {

constexpr std::size_t dictionary_offset = 1;
constexpr std::size_t size_offset = 5;
// liblzma's LZMA1 decoder takes no dictionary below this.
constexpr std::uint32_t min_dictionary = LZMA_DICT_SIZE_MIN;
constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

std::string count(std::uint64_t v, const char* unit)
{
    return std::to_string(v) + " " + unit + (v == 1 ? "" : "s");
}

// Frees the coder whatever way the caller leaves.
struct coder {
    lzma_stream s = LZMA_STREAM_INIT;
    ~coder() { lzma_end(&s); }
};

// liblzma's LZMA1 options for the stream's lc, lp and pb. The loader's
// window is its whole output, so the decoder gets a dictionary at least as
// large as the kernel, whatever the header says.
lzma_options_lzma decoder_options(const header& h)
{
    lzma_options_lzma o{};
    o.lc = h.lc;
    o.lp = h.lp;
    o.pb = h.pb;
    o.dict_size = std::max(min_dictionary, h.kernel_size());
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    o.ext_size_low = h.kernel_size();
    o.ext_size_high = 0;
    return o;
}

void check_liblzma_can_decode(const header& h, const std::string& name)
{
    if (h.lc + h.lp > LZMA_LCLP_MAX) {
        throw refusal(name, "lc " + std::to_string(h.lc) + " + lp " + std::to_string(h.lp) +
                                " is above liblzma's limit, so the stream cannot be checked "
                                "(at most 4; --unchecked skips the check)");
    }
}

} // namespace

header read_header(std::span<const std::uint8_t> stream)
{
    header h;
    h.properties = stream[0];
    h.dictionary_size = get32(stream, dictionary_offset);
    h.size = get64(stream, size_offset);
    h.pb = h.properties / 45;
    h.lp = h.properties % 45 / 9;
    h.lc = h.properties % 9;
    return h;
}

void check_header(std::span<const std::uint8_t> stream, const std::string& name)
{
    if (stream.size() < min_size) {
        throw refusal(name, "stream is " + count(stream.size(), "byte") +
                                " long, too short to decode (at least 18: the 13-byte header "
                                "and the range decoder's 5 start bytes)");
    }
    const header h = read_header(stream);
    if (!h.properties_valid()) {
        throw refusal(name, "properties byte " + std::to_string(h.properties) +
                                " is out of range (at most 224)");
    }
    if (h.size == unknown_size) {
        throw refusal(name, "unpacked size in the header is all ones, \"unknown\" "
                            "(the loader needs the kernel's exact size)");
    }
    if (h.kernel_size() == 0) {
        throw refusal(name, "unpacked size in the header is 0 (at least 1)");
    }
    if (h.kernel_size() > layout::max_kernel_size) {
        throw refusal(name, "unpacked size in the header is " + count(h.kernel_size(), "byte") +
                                ", too large for the room below the loader (at most " +
                                hex(layout::max_kernel_size) + ")");
    }
}

void check_estimated_image(std::span<const std::uint8_t> stream, const std::string& name)
{
    const std::uint64_t copy = startup_copy_size(code_and_strings_allowance, stream.size());
    if (copy > max_startup_copy) {
        throw refusal(name, "stream of " + count(stream.size(), "byte") +
                                " is too large for the start-up copy: with " +
                                hex(code_and_strings_allowance) +
                                " bytes of code and strings, image_end - link_address would be " +
                                hex(copy) + " (at most " + hex(max_startup_copy) + ")");
    }
}

void check_decodes(std::span<const std::uint8_t> stream, const std::string& name)
{
    const header h = read_header(stream);
    check_liblzma_can_decode(h, name);
    lzma_options_lzma options = decoder_options(h);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    coder c;
    if (lzma_raw_decoder(&c.s, filters) != LZMA_OK) {
        throw refusal(name, "liblzma cannot set up a decoder for this stream's properties");
    }
    // Not cleared: liblzma writes only what it decodes, and a header may ask
    // for 32 MiB in front of a few bytes of damaged data.
    const auto output = std::make_unique_for_overwrite<std::uint8_t[]>(h.kernel_size());
    c.s.next_in = stream.data() + lzma_header_size;
    c.s.avail_in = stream.size() - lzma_header_size;
    c.s.next_out = output.get();
    c.s.avail_out = h.kernel_size();
    // With all input given at once, a second call that makes no progress
    // means the input is used up before the stream's end.
    lzma_ret ret = lzma_code(&c.s, LZMA_FINISH);
    if (ret == LZMA_OK) {
        ret = lzma_code(&c.s, LZMA_FINISH);
    }
    const std::string made =
        std::to_string(c.s.total_out) + " of " + std::to_string(h.kernel_size()) + " bytes";
    const char* limit = " (must decode to exactly the size in its header)";
    if (ret == LZMA_STREAM_END && c.s.total_out == h.kernel_size()) {
        return;
    }
    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR) {
        throw refusal(name, "stream is truncated: the data runs out after " + made + limit);
    }
    throw refusal(name, "stream does not decode: data error after " + made + limit);
}

void check(std::span<const std::uint8_t> stream, const std::string& name)
{
    check_header(stream, name);
    check_estimated_image(stream, name);
    check_decodes(stream, name);
}

bytes compress(std::span<const std::uint8_t> kernel, const compress_options& options,
               const std::string& kernel_name)
{
    if (kernel.empty()) {
        throw refusal(kernel_name, "kernel is empty (at least 1 byte)");
    }
    if (kernel.size() > layout::max_kernel_size) {
        throw refusal(kernel_name, "kernel is " + count(kernel.size(), "byte") +
                                       ", too large for the room below the loader (at most " +
                                       hex(layout::max_kernel_size) + ")");
    }
    lzma_options_lzma o{};
    if (lzma_lzma_preset(&o, options.preset | (options.extreme ? LZMA_PRESET_EXTREME : 0))) {
        throw usage_error("preset " + std::to_string(options.preset) + " is not supported");
    }
    o.lc = options.lc;
    o.lp = options.lp;
    o.pb = options.pb;
    o.dict_size = options.dictionary_size;
    coder c;
    if (lzma_alone_encoder(&c.s, &o) != LZMA_OK) {
        throw usage_error("liblzma refuses these settings (lc + lp at most 4, pb at most 4, "
                          "dictionary 4 KiB to 1536 MiB)");
    }
    // Incompressible data grows a little; the bound is generous and exact
    // growth does not matter, since the loop below makes room as it needs.
    bytes out(kernel.size() + kernel.size() / 8 + 4096);
    c.s.next_in = kernel.data();
    c.s.avail_in = kernel.size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (c.s.total_out == out.size()) {
            out.resize(out.size() * 2);
        }
        c.s.next_out = out.data() + c.s.total_out;
        c.s.avail_out = out.size() - c.s.total_out;
        ret = lzma_code(&c.s, LZMA_FINISH);
    }
    if (ret != LZMA_STREAM_END) {
        throw refusal(kernel_name, "liblzma failed to compress it (error " +
                                       std::to_string(static_cast<int>(ret)) + ")");
    }
    out.resize(c.s.total_out);
    // liblzma's header says "size unknown"; the loader needs the exact size.
    put64(out, size_offset, kernel.size());
    return out;
}

} // namespace pack::stream
