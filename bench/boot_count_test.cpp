// The boot-speed guard: the first 300 KiB of the real kernel, compressed as
// make image does, booted on the emulated board to the hand-off. Instruction
// counts on the board are exact and repeatable, so the boot's count is
// compared with the figure recorded here and may not rise more than 2% above
// it: a change to the decoder, its flags or the compiler that costs speed
// shows in make test, not only in make bench. When a change lowers the count
// for good, record the new figure.
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>

#include "board/board.h"
#include "boot/layout.h"
#include "tests/support/image.h"

namespace {

constexpr std::uint32_t slice_bytes = 300 * 1024;
// make test: the whole boot of the slice to the kernel's first instruction.
constexpr std::uint64_t recorded_instructions = 20'438'888;
constexpr double allowed_rise = 0.02;

TEST(BootSpeed, SliceBootsWithinTwoPercentOfTheRecordedCount)
{
    const auto path = image::real_kernel(slice_bytes);
    if (path.empty()) {
        GTEST_SKIP() << "no real kernel could be fetched";
    }
    image::bytes raw = image::read_file(path);
    ASSERT_EQ(raw.size(), slice_bytes);
    const image::built img = image::build_from_stream("boot-speed", image::compress(raw));

    board::config cfg;
    cfg.stop_at_kernel = true;
    board::board b(cfg);
    ASSERT_TRUE(b.load_elf_file(img.elf).ok());
    const board::result r = b.run();
    ASSERT_TRUE(r.kernel_entered()) << r.summary;
    ASSERT_TRUE(b.read_memory(layout::kernel_address, slice_bytes) == raw);

    const std::uint64_t count = r.kernel->instructions;
    const auto limit = static_cast<std::uint64_t>(recorded_instructions * (1 + allowed_rise));
    std::printf("boot of the 300 KiB slice: %llu instructions (%.3f an output byte); "
                "recorded %llu, limit %llu\n",
                static_cast<unsigned long long>(count), static_cast<double>(count) / slice_bytes,
                static_cast<unsigned long long>(recorded_instructions),
                static_cast<unsigned long long>(limit));
    EXPECT_LE(count, limit) << "the boot takes " << count << " instructions, more than 2% above "
                            << "the " << recorded_instructions << " recorded in "
                            << "bench/boot_count_test.cpp";
}

} // namespace
