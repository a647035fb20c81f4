// The whole boot on the emulated board: the console bytes of a good boot and
// of each failure, the unpacked kernel, the cache maintenance over it, and
// the hand-off with the boot monitor's registers.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

#include "board/board.h"
#include "tests/support/image.h"

namespace {

constexpr std::uint32_t kernel_address = 0x80001000;
constexpr std::uint32_t line = 32;

// Each line feed of a message reaches the wire followed by a carriage return.
const std::string banner = "\n\r\n\rKestrin kernel loader for MIPS based SoC\n\r"
                           "Copyright (c) 2027 The Kestrin developers; MT7621 build\n\r";
const std::string good_boot = banner + "Decompressing kernel... done!\n\r"
                                       "Starting kernel at 80001000...\n\r\n\r";
const std::string halted = "\n\rSystem halted!\n\r";
const std::string data_error = banner + "Decompressing kernel... failed, data error!\n\r" + halted;
const std::string bad_properties = banner + "Incorrect LZMA stream properties!\n\r" + halted;
const std::string bad_size = banner + "Incorrect kernel size in LZMA stream header!\n\r" + halted;

image::bytes test_kernel(std::size_t size)
{
    image::bytes k(size);
    for (std::size_t i = 0; i < size; ++i) {
        k[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) ^ 0x5A);
    }
    return k;
}

void set_size(image::bytes& stream, std::uint64_t size)
{
    for (int i = 0; i < 8; ++i) {
        stream[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
}

struct handoff_check {
    board::result r;
    image::bytes kernel_area;
};

// Boots to the hand-off and reads the kernel area back.
handoff_check boot_to_kernel(const image::built& img, std::uint32_t kernel_size,
                             const std::array<std::uint32_t, 4>& args = board::default_boot_args)
{
    board::config cfg;
    cfg.stop_at_kernel = true;
    for (unsigned i = 0; i < 4; ++i) {
        cfg.gpr[board::reg::a0 + i] = args[i];
    }
    board::board b(cfg);
    EXPECT_TRUE(b.load_elf_file(img.elf).ok());
    handoff_check h{b.run(), {}};
    h.kernel_area = b.read_memory(kernel_address, kernel_size);
    return h;
}

// The hand-off and everything that must hold at it for a kernel of raw.
void expect_good_boot(const image::built& img, const image::bytes& raw,
                      const std::array<std::uint32_t, 4>& args = board::default_boot_args)
{
    const auto size = static_cast<std::uint32_t>(raw.size());
    const handoff_check h = boot_to_kernel(img, size, args);
    const board::result& r = h.r;
    ASSERT_EQ(r.stop, board::stop_kind::kernel_entry) << r.summary;
    EXPECT_EQ(r.console, good_boot);
    EXPECT_TRUE(h.kernel_area == raw) << "the kernel area differs from the raw kernel";

    ASSERT_EQ(r.cache.walks.size(), 2u); // the start-up move, then the kernel
    const board::cache_walk& walk = r.cache.walks[1];
    EXPECT_EQ(walk.first_line, kernel_address);
    EXPECT_EQ(walk.last_line, (kernel_address + size - 1) & ~(line - 1));
    EXPECT_EQ(walk.lines, (walk.last_line - walk.first_line) / line + 1);
    EXPECT_TRUE(r.cache.strictly_paired);

    ASSERT_TRUE(r.kernel.has_value());
    const board::cpu_state& cpu = r.kernel->cpu;
    EXPECT_EQ(cpu.pc, kernel_address);
    EXPECT_EQ(cpu.sp(), img.sym("stack_top") - 16);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(cpu.a(i), args[i]) << "a" << i;
    }
}

// Boots an image that must stop in the halt loop with exactly this console.
void expect_halt(const image::built& img, const std::string& console)
{
    board::config cfg;
    cfg.stop_at_kernel = true;
    const board::result r = board::boot(cfg, img.elf);
    EXPECT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
    EXPECT_EQ(r.console, console);
    EXPECT_FALSE(r.kernel_entered());
    ASSERT_TRUE(r.halt_address.has_value());
    EXPECT_EQ(*r.halt_address, img.sym("halt"));
}

TEST(MainSequence, BootsTheDemoKernelWithTheBootRegisters)
{
    const image::bytes demo = image::demo_kernel();
    const image::built img = image::build_from_kernel("main-demo", demo);
    const std::array<std::uint32_t, 4> patterns[] = {
        board::default_boot_args,
        {0, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x00000002, 0x80F00000, 0x80F00100, 0x00000000},
    };
    for (const auto& args : patterns) {
        SCOPED_TRACE(testing::Message() << std::hex << "a0 0x" << args[0] << " a1 0x" << args[1]);
        expect_good_boot(img, demo, args);
    }
}

TEST(MainSequence, DemoKernelRunsAndSeesItsOwnBytes)
{
    const image::bytes demo = image::demo_kernel();
    const image::built img = image::build_from_kernel("main-demo-run", demo);
    const board::result r = board::boot(board::config{}, img.elf);
    ASSERT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;

    // The demo prints an FNV-1a checksum of its own bytes as it runs.
    std::uint32_t sum = 2166136261u;
    for (std::uint8_t byte : demo) {
        sum = (sum ^ byte) * 16777619u;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "checksum %08x over bytes %08x", sum,
                  static_cast<unsigned>(demo.size()));
    EXPECT_EQ(r.console.rfind(good_boot, 0), 0u);
    EXPECT_NE(r.console.find("Kestrin demo kernel entered at 80001000"), std::string::npos);
    EXPECT_NE(r.console.find(expected), std::string::npos) << r.console;
}

TEST(MainSequence, BootsARealMipsLibraryAsItsKernel)
{
    const image::bytes lib = image::mips_library_code();
    expect_good_boot(image::build_from_kernel("main-libc", lib), lib);
}

TEST(MainSequence, BootsARealLinuxKernel)
{
    std::string why_not;
    const auto path = image::real_kernel(0, &why_not);
    if (path.empty()) {
        GTEST_SKIP() << "no real kernel: the mipsel linux-image package could not be fetched ("
                     << why_not << ")";
    }
    const image::bytes kernel = image::read_file(path);
    expect_good_boot(image::build_from_kernel("main-linux", kernel), kernel);
}

TEST(MainSequence, KernelSizesAtLineBoundariesFlushTheRightLines)
{
    for (std::size_t size : {1u, 32u, 33u}) {
        SCOPED_TRACE(testing::Message() << "kernel of " << size << " bytes");
        const image::bytes raw = test_kernel(size);
        expect_good_boot(image::build_from_kernel("main-size-" + std::to_string(size), raw), raw);
    }
}

TEST(MainSequence, EndMarkerBeforeTheHeaderSizeStillFlushesTheWholeSize)
{
    // The encoder's end marker follows the content; a header claiming more
    // makes the decoder stop at the marker.
    const image::bytes raw = test_kernel(1000);
    image::bytes stream = image::compress(raw);
    const std::uint32_t claimed = 4096 + 100;
    set_size(stream, claimed);
    const image::built img = image::build_from_stream("main-early-end", stream, true);

    const handoff_check h = boot_to_kernel(img, claimed);
    ASSERT_EQ(h.r.stop, board::stop_kind::kernel_entry) << h.r.summary;
    EXPECT_EQ(h.r.console, good_boot);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), h.kernel_area.begin()));
    ASSERT_EQ(h.r.cache.walks.size(), 2u);
    EXPECT_EQ(h.r.cache.walks[1].first_line, kernel_address);
    EXPECT_EQ(h.r.cache.walks[1].last_line, (kernel_address + claimed - 1) & ~(line - 1));
}

struct failure_case {
    const char* what;
    std::function<void(image::bytes&)> damage;
    const std::string* console;
};

TEST(MainSequence, EachFailureStopsWithItsMessagesAndNothingMore)
{
    const image::bytes raw = test_kernel(5000);
    const image::bytes good = image::compress(raw);
    const failure_case cases[] = {
        {"properties byte 225", [](image::bytes& s) { s[0] = 225; }, &bad_properties},
        {"properties byte 255", [](image::bytes& s) { s[0] = 255; }, &bad_properties},
        {"fewer than 5 bytes after the header", [](image::bytes& s) { s.resize(13 + 4); },
         &data_error},
        {"corrupt data", [](image::bytes& s) { std::fill(s.begin() + 14, s.begin() + 18, 0xFF); },
         &data_error},
        {"truncated stream", [](image::bytes& s) { s.resize(s.size() / 2); }, &data_error},
        {"size 0", [](image::bytes& s) { set_size(s, 0); }, &bad_size},
        {"size all ones", [](image::bytes& s) { set_size(s, ~std::uint64_t{0}); }, &bad_size},
        {"size 0x1FFF001", [](image::bytes& s) { set_size(s, 0x1FFF001); }, &bad_size},
    };
    int n = 0;
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        image::bytes stream = good;
        c.damage(stream);
        expect_halt(image::build_from_stream("main-fail-" + std::to_string(n++), stream, true),
                    *c.console);
    }
}

TEST(MainSequence, AcceptsTheLargestPropertiesByte)
{
    // 224: lc 8, lp 4, pb 4, the largest workspace of all.
    const image::bytes raw = test_kernel(20000);
    const image::bytes stream = image::compress_with_lzma_alone(raw, {8, 4, 4});
    ASSERT_EQ(stream[0], 224);
    // liblzma cannot check a stream with lc + lp above 4, so the packing
    // tool's check is skipped; the boot itself checks every byte.
    expect_good_boot(image::build_from_stream("main-props-224", stream, true), raw);
}

} // namespace
