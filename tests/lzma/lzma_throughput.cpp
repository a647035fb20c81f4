// lzma_throughput: a quick host measurement of lzma_decode against liblzma's
// decoder on the same stream (compressed here by liblzma with the image's
// lc 1, lp 2, pb 2). Not a test; the boot-path benchmark lives in bench/.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <lzma.h>
#include <string>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/lzma/test_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr int default_rounds = 7;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool kestrin_decode(const bytes& stream, bytes& out)
{
    stream_cursor = stream.data();
    stream_remaining = static_cast<std::uint32_t>(stream.size());
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok) {
        return false;
    }
    return lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, out.data(),
                       kernel_size) == lzma_ok;
}

// liblzma's .lzma decoder in one call over the whole stream and output, its
// fastest way of working.
bool liblzma_decode(const bytes& stream, bytes& out)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
        return false;
    }
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    lzma_end(&strm);
    return ret == LZMA_STREAM_END;
}

template <typename F> double best_seconds(int rounds, F&& decode)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = clock_type::now();
        if (!decode()) {
            std::fprintf(stderr, "lzma_throughput: a decode failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: lzma_throughput [FILE [ROUNDS]]\n"
                    "Compresses FILE (default: the cross toolchain's libc.so.6) with liblzma\n"
                    "(lc 1, lp 2, pb 2, preset 6), then decodes it ROUNDS times (default %d)\n"
                    "with lzma_decode and with liblzma, and prints the best MB/s of each.\n",
                    default_rounds);
        return 0;
    }
    const std::string path = argc > 1 ? argv[1] : lzma_test::mips_library("libc.so.6");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : default_rounds;
    const bytes original = lzma_test::read_file(path);
    // liblzma gets the stream as it wrote it (all-ones size, end marker);
    // lzma_decode the same stream with the exact size, as the image carries.
    bytes stream = lzma_test::liblzma_compress(original, 1, 2, 2, 6);
    bytes unsized = stream;
    lzma_test::patch_size(unsized, ~std::uint64_t{0});

    bytes out(original.size());
    const double ours = best_seconds(rounds, [&] { return kestrin_decode(stream, out); });
    if (out != original) {
        std::fprintf(stderr, "lzma_throughput: lzma_decode gave other bytes\n");
        return 1;
    }
    const double theirs = best_seconds(rounds, [&] { return liblzma_decode(unsized, out); });
    const double mb = static_cast<double>(original.size()) / 1e6;
    std::printf("%s: %zu bytes, stream %zu bytes, best of %d\n", path.c_str(), original.size(),
                stream.size(), rounds);
    std::printf("  lzma_decode %8.1f MB/s\n  liblzma     %8.1f MB/s\n", mb / ours, mb / theirs);
    return 0;
}
