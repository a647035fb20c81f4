// The start-up entry on the emulated board: the move to the link address
// from each start address, the cache maintenance over the moved image,
// coprocessor 0, the zeroed globals, the stack and the boot registers, all
// seen at the main sequence's first instruction.
#include <gtest/gtest.h>

#include "board/board.h"
#include "tests/support/image.h"

namespace {

constexpr std::uint32_t link_address = 0x82000000;
constexpr std::uint32_t load_address = 0x80001000;
constexpr std::uint32_t uncached_load_address = 0xA0001000;
constexpr std::uint32_t line = 32;

// Patterns the board leaves in memory before the boot, to see what moved.
constexpr std::uint32_t after_image_pattern = 0x5EED5EED;
constexpr std::uint32_t gap_pattern = 0x6A6A6A6A;
constexpr std::uint32_t garbage_pattern = 0xBADBAD00;
constexpr std::uint32_t guard_pattern = 0xC0FFEE00;

// The copy loop, per pass of eight words: eight lw and eight sw, addiu, slt,
// bne and its delay slot.
constexpr std::uint32_t copy_loop_instructions = 20;
constexpr std::uint32_t copy_pass_bytes = 32;

class StartupTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        image_ = new image::built(image::build_from_kernel("startup", image::demo_kernel()));
    }
    static void TearDownTestSuite() { delete image_; }

    static const image::built& img() { return *image_; }
    static std::uint32_t sym(const char* name) { return image_->sym(name); }
    static std::uint32_t moved_bytes() { return sym("image_end") - link_address; }

    // Stops at the main sequence's entry, with memory seeded to show what
    // start-up wrote and what it left alone.
    static board::config config_for(std::optional<std::uint32_t> start)
    {
        board::config cfg;
        cfg.start = start;
        cfg.stop_at = sym("loader_main");
        const std::uint32_t size = static_cast<std::uint32_t>(img().image.size());
        const std::uint32_t after_image = (load_address + size) & ~3u;
        cfg.fills = {
            {after_image, moved_bytes() - (after_image - load_address), after_image_pattern},
            {sym("payload_end") & ~3u, sym("image_end") - (sym("payload_end") & ~3u), gap_pattern},
            {sym("globals_start"), sym("globals_end") - sym("globals_start"), garbage_pattern},
            {sym("globals_end"), 16, guard_pattern},
            {sym("stack_top") - 16, 16, guard_pattern},
        };
        // The copy loop runs where the image was started, not where it is linked.
        const std::uint32_t run_address = start.value_or(load_address);
        const std::uint32_t copy_loop = sym("copy_word") - link_address + run_address;
        cfg.count_ranges = {{copy_loop, copy_loop + 4 * copy_loop_instructions}};
        return cfg;
    }

    static board::result boot(const board::config& cfg) { return board::boot(cfg, img().elf); }

    static std::vector<std::uint32_t> words(board::board& b, std::uint32_t address,
                                            std::uint32_t count)
    {
        std::vector<std::uint32_t> w;
        for (std::uint32_t i = 0; i < count; ++i) {
            w.push_back(b.read_word(address + 4 * i));
        }
        return w;
    }

  private:
    static inline image::built* image_ = nullptr;
};

struct start_case {
    const char* what;
    std::optional<std::uint32_t> start;
    std::uint32_t run_address; // where the image's first byte runs
};

const start_case start_cases[] = {
    {"load address, as the ELF file says", std::nullopt, load_address},
    {"uncached view of the load address", uncached_load_address, uncached_load_address},
    {"already at the link address", link_address, link_address},
};

TEST_F(StartupTest, MovesTheImageToTheLinkAddressAndFlushesItOnce)
{
    for (const start_case& c : start_cases) {
        SCOPED_TRACE(c.what);
        const bool moves = c.run_address != link_address;
        board::board b(config_for(c.start));
        ASSERT_TRUE(b.load_elf_file(img().elf).ok());
        const board::result r = b.run();
        ASSERT_EQ(r.stop, board::stop_kind::stop_address) << r.summary;

        // The image at the link address, byte for byte, whatever moved it.
        EXPECT_EQ(b.read_memory(link_address, static_cast<std::uint32_t>(img().image.size())),
                  img().image);

        const std::uint32_t gap = sym("payload_end");
        const std::uint32_t gap_bytes = sym("image_end") - gap;
        if (moves) {
            // The copy runs to image_end, so the reserved gap holds what
            // followed the image where the boot monitor put it.
            const std::uint32_t source_gap = c.run_address + (gap - link_address);
            EXPECT_EQ(b.read_memory(gap, gap_bytes), b.read_memory(source_gap, gap_bytes));
            EXPECT_EQ(b.read_word((sym("image_end") - 4)), after_image_pattern);
            ASSERT_EQ(r.ranges.size(), 1u);
            EXPECT_EQ(r.ranges[0].instructions,
                      copy_loop_instructions * (moved_bytes() / copy_pass_bytes));

            ASSERT_EQ(r.cache.walks.size(), 1u);
            const board::cache_walk& walk = r.cache.walks[0];
            EXPECT_EQ(walk.first_line, link_address);
            EXPECT_EQ(walk.last_line, sym("image_end") - line);
            EXPECT_EQ(walk.lines, moved_bytes() / line);
            EXPECT_TRUE(r.cache.strictly_paired);
            EXPECT_EQ(r.cache.by_op[board::cache_op::hit_writeback_inv_d].count, walk.lines);
            EXPECT_EQ(r.cache.by_op[board::cache_op::hit_invalidate_i].count, walk.lines);
            EXPECT_EQ(r.syncs, 1u);
        } else {
            EXPECT_EQ(b.read_word((sym("image_end") - 4)), gap_pattern);
            EXPECT_EQ(r.ranges[0].instructions, 0u);
            EXPECT_EQ(r.cache.total, 0u);
            EXPECT_EQ(r.syncs, 0u);
        }

        // Globals zeroed, and not a word more; the stack's top 16 bytes kept.
        EXPECT_EQ(words(b, sym("globals_start"), 8), std::vector<std::uint32_t>(8, 0));
        EXPECT_EQ(words(b, sym("globals_end"), 4), std::vector<std::uint32_t>(4, guard_pattern));
        EXPECT_EQ(words(b, sym("stack_top") - 16, 4), std::vector<std::uint32_t>(4, guard_pattern));
        EXPECT_EQ(r.cpu.sp(), sym("stack_top") - 16);
        EXPECT_EQ(r.cpu.pc, sym("loader_main"));
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(r.cpu.a(i), board::default_boot_args[i]) << "a" << i;
        }
    }
}

struct status_case {
    std::uint32_t before, after;
};

// CU0 set; IE, EXL, ERL and KSU cleared; BEV, the interrupt mask and the
// other coprocessor enables kept.
const status_case status_cases[] = {
    {0x00400004, 0x10400000},
    {0x1000FF03, 0x1000FF00},
    {0x00000000, 0x10000000},
    {0xFFFFFFFF, 0xFFFFFFE0},
};

TEST_F(StartupTest, SetsUpCoprocessorZeroInOrderWithHazardBarriers)
{
    for (const status_case& c : status_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "Status 0x" << c.before);
        board::config cfg = config_for(std::nullopt);
        cfg.status = c.before;
        const board::result r = boot(cfg);
        ASSERT_EQ(r.stop, board::stop_kind::stop_address) << r.summary;
        EXPECT_EQ(r.cpu.status, c.after);

        struct expected_event {
            board::control_kind kind;
            std::uint32_t reg, value;
        };
        const expected_event expected[] = {
            {board::control_kind::mtc0, 18, 0}, {board::control_kind::mtc0, 19, 0},
            {board::control_kind::mtc0, 13, 0}, {board::control_kind::mtc0, 12, c.after},
            {board::control_kind::ehb, 0, 0},   {board::control_kind::mtc0, 9, 0},
            {board::control_kind::mtc0, 11, 0}, {board::control_kind::ehb, 0, 0},
            {board::control_kind::sync, 0, 0},
        };
        ASSERT_EQ(r.control.size(), std::size(expected));
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(testing::Message() << "event " << i);
            EXPECT_EQ(r.control[i].kind, expected[i].kind);
            if (expected[i].kind == board::control_kind::mtc0) {
                EXPECT_EQ(r.control[i].reg, expected[i].reg);
                EXPECT_EQ(r.control[i].sel, 0u);
                EXPECT_EQ(r.control[i].value, expected[i].value);
            }
        }
    }
}

TEST_F(StartupTest, LeavesTheBootRegistersUntouched)
{
    const std::array<std::uint32_t, 4> patterns[] = {
        {0, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {0x80001000, 0x82000000, 0xBE000C00, 0x8FFFFFFC},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(testing::Message() << std::hex << "a0 0x" << p[0] << " a3 0x" << p[3]);
        board::config cfg = config_for(std::nullopt);
        for (unsigned i = 0; i < 4; ++i) {
            cfg.gpr[board::reg::a0 + i] = p[i];
        }
        const board::result r = boot(cfg);
        ASSERT_EQ(r.stop, board::stop_kind::stop_address) << r.summary;
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(r.cpu.a(i), p[i]) << "a" << i;
        }
    }
}

} // namespace
