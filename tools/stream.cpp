// Compressing a kernel with liblzma and checking a stream before it goes into
// an image. The loader trusts its stream: it tests only the properties byte
// and the size word, and a stream that fails its decode halts a boot. So the
// check runs the loader's own decoder over the stream, as the loader will.
#include "tools/stream.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <lzma.h>
#include <memory>
#include <system_error>
#include <thread>

#include "tools/errors.h"
#include "tools/formats.h"
#include "tools/loader_decode.h"

namespace pack::stream {
namespace {

constexpr std::size_t dictionary_offset = 1;
constexpr std::size_t size_offset = 5;
// liblzma's LZMA1 decoder takes no dictionary below this.
constexpr std::uint32_t min_dictionary = LZMA_DICT_SIZE_MIN;
constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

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

// A header that no stream of a kernel has is most often a raw kernel given
// where its stream belongs.
const char* const raw_kernel_hint = "; if this is a raw kernel, use make image KERNEL= with it";

void check_header(std::span<const std::uint8_t> stream, const std::string& name)
{
    formats::check_stream(stream, name);
    if (stream.size() < min_size) {
        throw refusal(name, "stream is " + count(stream.size(), "byte") +
                                " long, too short to decode (at least 18: the 13-byte header "
                                "and the range decoder's 5 start bytes)");
    }
    const header h = read_header(stream);
    if (!h.properties_valid()) {
        throw refusal(name, "properties byte " + std::to_string(h.properties) +
                                " is out of range (at most 224)" + raw_kernel_hint);
    }
    if (h.size == unknown_size) {
        throw refusal(name, "unpacked size in the header is all ones, \"unknown\" "
                            "(the loader needs the kernel's exact size): unpack it (xz -d "
                            "--format=lzma) and use make image KERNEL= with the raw kernel, or "
                            "write the stream with lzma_alone e");
    }
    if (h.size >> 32 != 0) {
        throw refusal(name, "unpacked size in the header is " + short_hex(h.size) +
                                ", its high word not 0 (the loader reads the low word alone, " +
                                std::to_string(h.kernel_size()) +
                                "; a stream of a kernel that fits has 0 there)" + raw_kernel_hint);
    }
    if (h.kernel_size() == 0) {
        throw refusal(name, std::string("unpacked size in the header is 0 (at least 1)") +
                                raw_kernel_hint);
    }
    if (h.kernel_size() > layout::max_kernel_size) {
        throw refusal(name, "unpacked size in the header is " + count(h.kernel_size(), "byte") +
                                ", too large for the room below the loader (at most " +
                                short_hex(layout::max_kernel_size) + ")");
    }
}

void check_stream_size(std::uint64_t size, const std::string& name)
{
    if (size > max_stream_size) {
        throw refusal(name, "stream is " + count(size, "byte") +
                                ", larger than any image can hold (at most " +
                                short_hex(max_stream_size) + ": the stream and the gap of " +
                                short_hex(layout::reserved_gap) + " bytes after it end at most " +
                                short_hex(max_startup_copy) + " bytes above the link address)");
    }
}

namespace {

std::string of_size(std::uint64_t written, std::uint32_t size)
{
    return std::to_string(written) + " of " + std::to_string(size) + " bytes";
}

const char* data_error = " (the loader would stop with a data error)";

// liblzma's reading of the stream: how many bytes it writes, and whether it
// reaches the header's size.
struct liblzma_reading {
    std::uint64_t written = 0;
    bool complete = false;
    const char* stop = "";
};

liblzma_reading liblzma_decode(const header& h, std::span<const std::uint8_t> stream, bytes& output)
{
    lzma_options_lzma options = decoder_options(h);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    coder c;
    liblzma_reading r;
    if (lzma_raw_decoder(&c.s, filters) != LZMA_OK) {
        r.stop = "it cannot set up a decoder";
        return r;
    }
    output.resize(h.kernel_size());
    c.s.next_in = stream.data() + lzma_header_size;
    c.s.avail_in = stream.size() - lzma_header_size;
    c.s.next_out = output.data();
    c.s.avail_out = output.size();
    // With all input given at once, a second call that makes no progress
    // means the input is used up before the stream's end.
    lzma_ret ret = lzma_code(&c.s, LZMA_FINISH);
    if (ret == LZMA_OK) {
        ret = lzma_code(&c.s, LZMA_FINISH);
    }
    r.written = c.s.total_out;
    r.complete = ret == LZMA_STREAM_END && r.written == h.kernel_size();
    r.stop = ret == LZMA_OK || ret == LZMA_BUF_ERROR ? "it runs out of input" : "a data error";
    return r;
}

std::string loader_reading(const loader_decode::reading& r)
{
    switch (r.how) {
    case loader_decode::outcome::decoded:
        return "writes all " + std::to_string(r.size) + " bytes";
    case loader_decode::outcome::end_marker:
        return "writes " + of_size(r.written, r.size) + " up to an end marker";
    case loader_decode::outcome::input_ran_out:
        return "stops after " + of_size(r.written, r.size) + ", the input used up";
    case loader_decode::outcome::before_output_start:
        return "stops after " + of_size(r.written, r.size) +
               " at a match before the start of the output";
    case loader_decode::outcome::final_input_test:
        return "writes all " + std::to_string(r.size) + " bytes, then fails the final input test";
    }
    return "";
}

// Two decoders that follow the same format write the same bytes and stop
// at the same byte; they may differ only in how strictly they test the
// stream's end once every byte is written.
void compare(const loader_decode::reading& loader, std::span<const std::uint8_t> loader_output,
             const liblzma_reading& lib, std::span<const std::uint8_t> lib_output,
             const std::string& name)
{
    const std::uint64_t common = std::min<std::uint64_t>(loader.written, lib.written);
    const auto diff =
        std::mismatch(loader_output.begin(), loader_output.begin() + common, lib_output.begin());
    const char* fault = " (a fault in one of the decoders: the stream is not trusted)";
    if (diff.first != loader_output.begin() + common) {
        char bytes_differ[64];
        std::snprintf(bytes_differ, sizeof bytes_differ, "0x%02X, liblzma 0x%02X", *diff.first,
                      *diff.second);
        throw refusal(name, "the loader's decoder and liblzma disagree at byte " +
                                std::to_string(diff.first - loader_output.begin()) + " of " +
                                std::to_string(loader.size) + ": the loader's decoder writes " +
                                bytes_differ + fault);
    }
    if (loader.written != lib.written) {
        const std::string theirs =
            lib.complete ? "writes all " + std::to_string(loader.size) + " bytes"
                         : "stops after " + of_size(lib.written, loader.size) + ", " + lib.stop;
        throw refusal(name, "the loader's decoder and liblzma disagree: the loader's decoder " +
                                loader_reading(loader) + ", liblzma " + theirs + fault);
    }
}

void refuse_unless_decoded(const loader_decode::reading& r, const std::string& name)
{
    const std::string after = of_size(r.written, r.size);
    switch (r.how) {
    case loader_decode::outcome::decoded:
        return;
    case loader_decode::outcome::end_marker:
        throw refusal(name, "stream ends early: its end marker comes after " + after +
                                " (the loader would say done! and start the kernel with its last " +
                                count(r.size - r.written, "byte") + " stale)");
    case loader_decode::outcome::input_ran_out:
        throw refusal(name, "stream is truncated: the input runs out after " + after + data_error);
    case loader_decode::outcome::final_input_test:
        throw refusal(name, "stream is truncated: the final input test fails after " + after +
                                " (the range decoder ends wanting one more byte; the loader "
                                "would stop with a data error)");
    case loader_decode::outcome::before_output_start:
        throw refusal(name,
                      "stream does not decode: a match reaches before the start of the output "
                      "after " +
                          after + data_error);
    }
}

} // namespace

verdict check(std::span<const std::uint8_t> stream, const std::string& name)
{
    check_header(stream, name);
    verdict v;
    v.h = read_header(stream);
    if (v.h.lc + v.h.lp > LZMA_LCLP_MAX) {
        v.no_second_opinion = "liblzma takes lc + lp up to 4 only";
    } else if (stream[lzma_header_size] != 0) {
        v.no_second_opinion = "liblzma takes a first range-coder byte of 0 only";
    }
    v.second_opinion = *v.no_second_opinion == 0;

    // liblzma decodes on a thread of its own while the loader's decoder
    // runs, or after it if no thread can be had (short of memory, say);
    // what it throws, such as bad_alloc, is thrown here.
    bytes lib_output;
    liblzma_reading lib;
    std::exception_ptr lib_failure;
    const auto second_opinion = [&] {
        try {
            lib = liblzma_decode(v.h, stream, lib_output);
        } catch (...) {
            lib_failure = std::current_exception();
        }
    };
    std::thread second;
    bool second_pending = false;
    if (v.second_opinion) {
        try {
            second = std::thread(second_opinion);
        } catch (const std::system_error&) {
            second_pending = true;
        }
    }
    bytes output;
    loader_decode::reading r;
    try {
        r = loader_decode::run(stream, output);
    } catch (...) {
        if (second.joinable()) {
            second.join();
        }
        throw;
    }
    if (second.joinable()) {
        second.join();
    } else if (second_pending) {
        second_opinion();
    }
    if (lib_failure) {
        std::rethrow_exception(lib_failure);
    }
    if (v.second_opinion) {
        compare(r, output, lib, lib_output, name);
    }
    refuse_unless_decoded(r, name);
    v.unused = stream.size() - r.needed;
    return v;
}

void check_kernel_size(std::uint64_t size, const std::string& kernel_name)
{
    if (size == 0) {
        throw refusal(kernel_name, "kernel is empty (at least 1 byte)");
    }
    if (size > layout::max_kernel_size) {
        throw refusal(kernel_name, "kernel is " + count(size, "byte") +
                                       ", too large for the room below the loader (at most " +
                                       short_hex(layout::max_kernel_size) + ")");
    }
}

bytes compress(std::span<const std::uint8_t> kernel, const compress_options& options,
               const std::string& kernel_name)
{
    check_kernel_size(kernel.size(), kernel_name);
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
