// The packing tool's verdict against the board's outcome. Streams of real
// kernel data, with and without an end marker, are cut 0 to 16 bytes short
// of their end and have one bit flipped in each of their last 32 bytes; each
// is judged by 'kestrin-pack check' and booted on the emulated board. The
// tool must accept exactly the streams that the loader decodes to "done!",
// and the kernel that the board then holds must be the one that the tool's
// decode gave (the original kernel, for the undamaged streams).
//
// Then the streams that a user brings with make image STREAM=: lc, lp and
// pb of 8/4/4 and 0/4/0 from lzma_alone, and one whose first range-coder
// byte is 0xFF, each built through tools/link-image as make image does and
// booted byte-exact.
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "board/board.h"
#include "tests/pack/support.h"
#include "tests/support/image.h"
#include "tools/loader_decode.h"

namespace {

constexpr std::uint32_t kernel_address = 0x80001000;
constexpr std::uint32_t link_address = 0x82000000;
constexpr std::uint32_t elf_image_offset = 0x1000;
constexpr std::uint32_t kernel_slice = 32 * 1024;
constexpr std::uint32_t range_start = 13;

const std::string good_boot_end = "Decompressing kernel... done!\n\rStarting kernel at 80001000...";

const image::bytes& kernel()
{
    static const image::bytes k = [] {
        auto path = image::real_kernel(kernel_slice);
        if (path.empty()) {
            path = "/usr/mipsel-linux-gnu/lib/libc.so.6"; // no registry: real MIPS code
        }
        image::bytes raw = image::read_file(path);
        raw.resize(std::min<std::size_t>(raw.size(), kernel_slice));
        return raw;
    }();
    return k;
}

struct boot_outcome {
    bool done = false;   // "done!" and the hand-off
    image::bytes kernel; // the kernel region at the hand-off
};

boot_outcome boot(const image::bytes& elf, std::uint32_t kernel_size)
{
    board::config cfg;
    cfg.stop_at_kernel = true;
    cfg.max_instructions = 40'000'000 + 600ull * kernel_size;
    board::board b(cfg);
    const board::load_status s = b.load_elf(elf, "image");
    EXPECT_TRUE(s.ok()) << s.error;
    const board::result r = b.run();
    boot_outcome o;
    o.done = r.stop == board::stop_kind::kernel_entry &&
             r.console.find(good_boot_end) != std::string::npos;
    if (o.done) {
        o.kernel = b.read_memory(kernel_address, kernel_size);
    } else {
        EXPECT_EQ(r.stop, board::stop_kind::halt_loop) << r.console;
    }
    return o;
}

bool tool_accepts(const image::bytes& stream, const std::string& what)
{
    const pack_test::scratch dir;
    const std::string path = dir.path("kernel.lzma");
    pack_test::write_file(path, stream);
    const auto r = pack_test::pack_tool({"check", path});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.err;
    return r.status == 0;
}

struct tally {
    unsigned cases = 0, accepted = 0, original = 0;
};

void judge(const image::bytes& stream, const image::bytes& elf, const std::string& what, tally& t)
{
    SCOPED_TRACE(what);
    const std::uint32_t size = static_cast<std::uint32_t>(kernel().size());
    const bool accepted = tool_accepts(stream, what);
    const boot_outcome o = boot(elf, size);
    ++t.cases;
    EXPECT_EQ(accepted, o.done);
    if (accepted && o.done) {
        ++t.accepted;
        image::bytes decoded;
        pack::loader_decode::run(stream, decoded);
        EXPECT_TRUE(o.kernel == decoded) << "the board's kernel is not the tool's reading";
        t.original += o.kernel == kernel();
    }
}

void print(const char* kind, const tally& t)
{
    std::printf("verdict: %s: %u cases, %u accepted and booted (%u of them the original "
                "kernel), %u refused and halted\n",
                kind, t.cases, t.accepted, t.original, t.cases - t.accepted);
    std::fflush(stdout);
}

struct stream_kind {
    const char* name;
    image::bytes (*make)();
};

const stream_kind kinds[] = {
    {"end marker (kestrin-pack compress)", [] { return image::compress(kernel()); }},
    {"no end marker (lzma_alone)",
     [] {
         return image::compress_with_lzma_alone(kernel(), {1, 2, 2, 9});
     }},
};

TEST(verdict, equals_the_board_for_cut_streams)
{
    for (const stream_kind& k : kinds) {
        const image::bytes whole = k.make();
        tally t;
        for (std::size_t drop = 0; drop <= 16; ++drop) {
            const image::bytes s(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(drop));
            const image::built b = image::build_from_stream("verdict-cut", s, true);
            judge(s, image::read_file(b.elf),
                  std::string(k.name) + ", cut " + std::to_string(drop) + " bytes short", t);
        }
        EXPECT_GT(t.original, 0u);
        print(k.name, t);
    }
}

TEST(verdict, equals_the_board_for_bit_flips_at_the_end)
{
    for (const stream_kind& k : kinds) {
        const image::bytes whole = k.make();
        const image::built good = image::build_from_stream("verdict-flip", whole);
        const image::bytes good_elf = image::read_file(good.elf);
        const std::uint32_t payload = elf_image_offset + (good.sym("payload_start") - link_address);
        tally t;
        for (std::size_t back = 1; back <= 32; ++back) {
            const std::size_t at = whole.size() - back;
            image::bytes s = whole;
            s[at] ^= static_cast<std::uint8_t>(1u << (back % 8));
            image::bytes elf = good_elf;
            std::copy(s.begin(), s.end(), elf.begin() + payload);
            judge(s, elf,
                  std::string(k.name) + ", bit " + std::to_string(back % 8) + " of byte " +
                      std::to_string(at) + " flipped",
                  t);
        }
        print(k.name, t);
    }
}

struct user_stream {
    const char* what;
    image::bytes (*make)();
};

const user_stream user_streams[] = {
    {"lzma_alone, lc 8, lp 4, pb 4",
     [] {
         return image::compress_with_lzma_alone(kernel(), {8, 4, 4, 9});
     }},
    {"lzma_alone, lc 0, lp 4, pb 0",
     [] {
         return image::compress_with_lzma_alone(kernel(), {0, 4, 0, 9});
     }},
    {"first range-coder byte 0xFF",
     [] {
         image::bytes s = image::compress(kernel());
         s[range_start] = 0xFF;
         return s;
     }},
};

TEST(verdict, make_image_builds_every_stream_the_loader_boots)
{
    for (const user_stream& u : user_streams) {
        SCOPED_TRACE(u.what);
        const image::bytes s = u.make();
        const image::built b = image::build_from_stream("verdict-user", s);
        const boot_outcome o =
            boot(image::read_file(b.elf), static_cast<std::uint32_t>(kernel().size()));
        EXPECT_TRUE(o.done);
        EXPECT_TRUE(o.kernel == kernel()) << "not byte-exact";
    }
}

} // namespace
