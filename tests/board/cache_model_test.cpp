// The board's model of the caches: small programs that copy a two-line
// routine into RAM through the data cache and run it (or read it back
// uncached), each with one step of the maintenance missing, and the correct
// sequence that runs clean.
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "tests/board/mips_asm.h"

using namespace asm_mips;

namespace {

constexpr std::uint32_t load_at = 0x80001000;
constexpr std::uint32_t routine_at = 0x80003000; // kseg0: stores go through the data cache
constexpr std::uint32_t second_line = routine_at + 32;
constexpr std::uint32_t routine_uncached = 0xA0003000;
constexpr std::uint32_t wb = board::cache_op::hit_writeback_inv_d;
constexpr std::uint32_t inv = board::cache_op::hit_invalidate_i;

// Two lines: t5 := 1 in the first, then t4 := 2 and a halt loop in the second.
std::vector<std::uint32_t> routine()
{
    std::vector<std::uint32_t> r(16, nop);
    r[0] = addiu(t5, zero, 1);
    r[8] = addiu(t4, zero, 2);
    r[9] = b_self;
    return r;
}

enum class step {
    copy,
    maintain_first,
    maintain_both,
    writeback_both,
    sync,
    load_uncached,
    jump,
    jump_hb,
    halt
};

// The program: each step in order, with t0 = the routine's kseg0 address.
std::vector<std::uint32_t> program(const std::vector<step>& steps)
{
    std::vector<std::uint32_t> code;
    li(code, t0, routine_at);
    for (const step s : steps) {
        switch (s) {
        case step::copy: {
            const auto r = routine();
            for (std::size_t i = 0; i < r.size(); ++i) {
                li(code, t1, r[i]);
                code.push_back(sw(t1, static_cast<std::int32_t>(4 * i), t0));
            }
            break;
        }
        case step::maintain_first:
            code.insert(code.end(), {cache(wb, 0, t0), cache(inv, 0, t0)});
            break;
        case step::maintain_both:
            code.insert(code.end(), {cache(wb, 0, t0), cache(inv, 0, t0), cache(wb, 32, t0),
                                     cache(inv, 32, t0)});
            break;
        case step::writeback_both:
            code.insert(code.end(), {cache(wb, 0, t0), cache(wb, 32, t0)});
            break;
        case step::sync:
            code.push_back(sync_);
            break;
        case step::load_uncached:
            li(code, t2, routine_uncached + 36);
            code.push_back(lw(t3, 0, t2));
            break;
        case step::jump:
            code.insert(code.end(), {jr(t0), nop});
            break;
        case step::jump_hb:
            code.insert(code.end(), {jr_hb(t0), nop});
            break;
        case step::halt:
            code.insert(code.end(), {b_self, nop});
            break;
        }
    }
    return code;
}

struct mistake_case {
    const char* what;
    std::vector<step> steps;
    // The fault, or none for a clean run.
    std::optional<board::cache_problem> problem;
    std::uint32_t address = 0; // fetched or loaded
    const char* missing = "";  // named in the report
};

const mistake_case cases[] = {
    {"no maintenance",
     {step::copy, step::jump_hb},
     board::cache_problem::fetch_not_written_back,
     routine_at,
     "missing Hit_Writeback_Inv_D"},
    {"maintenance and sync, but a plain jr",
     {step::copy, step::maintain_both, step::sync, step::jump},
     board::cache_problem::fetch_before_barrier,
     routine_at,
     "missing jr.hb, jalr.hb or eret"},
    {"only the first of two lines flushed",
     {step::copy, step::maintain_first, step::sync, step::jump_hb},
     board::cache_problem::fetch_not_written_back,
     second_line,
     "missing Hit_Writeback_Inv_D"},
    {"written back, never invalidated in the instruction cache",
     {step::copy, step::writeback_both, step::sync, step::jump_hb},
     board::cache_problem::fetch_not_invalidated,
     routine_at,
     "missing Hit_Invalidate_I"},
    {"an uncached read of a dirty line",
     {step::copy, step::load_uncached, step::halt},
     board::cache_problem::uncached_load_of_dirty_line,
     routine_uncached + 36,
     "missing Hit_Writeback_Inv_D"},
    {"the correct sequence",
     {step::copy, step::maintain_both, step::sync, step::load_uncached, step::jump_hb},
     std::nullopt},
};

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

TEST(BoardCacheModel, EachMissingStepIsAFaultNamingAddressLineAndStep)
{
    for (const mistake_case& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.max_instructions = 100000;
        board::board b(cfg);
        const auto code = program(c.steps);
        ASSERT_TRUE(b.load_elf(elf_file(code, load_at), "t.elf").ok());
        const board::result r = b.run();
        const std::string report = board::format_report(r, false);
        if (!c.problem) {
            ASSERT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
            EXPECT_EQ(r.halt_address, second_line + 4);
            EXPECT_EQ(r.cpu.gpr[t5], 1u);
            EXPECT_EQ(r.cpu.gpr[t4], 2u);
            EXPECT_EQ(r.cpu.gpr[t3], b_self) << "the uncached read after the write-back";
            EXPECT_FALSE(r.coherence.fault);
            EXPECT_NE(report.find("board: cache model: coherent: every fetched line was written "
                                  "back and invalidated, barrier seen\n"),
                      std::string::npos)
                << report;
            EXPECT_TRUE(b.incoherent_lines(routine_at, 64).empty());
            continue;
        }
        ASSERT_EQ(r.stop, board::stop_kind::fault) << r.summary;
        ASSERT_TRUE(r.coherence.fault.has_value());
        const board::cache_fault& f = *r.coherence.fault;
        EXPECT_EQ(f.problem, *c.problem);
        EXPECT_EQ(f.address, c.address);
        EXPECT_EQ(f.line, c.address & ~31u);
        const std::string where = hex(c.address) + " (line " + hex(c.address & ~31u) + ")";
        EXPECT_NE(r.summary.find(where), std::string::npos) << r.summary;
        EXPECT_NE(r.summary.find(c.missing), std::string::npos) << r.summary;
        EXPECT_NE(report.find("board: cache model: incoherent: "), std::string::npos) << report;
        // A fetch faults the instruction fetched; a load, the loading one.
        if (*c.problem != board::cache_problem::uncached_load_of_dirty_line) {
            EXPECT_EQ(r.cpu.pc, c.address);
        }
    }
}

// Whole-cache maintenance with index operations, as a kernel does it: only a
// sweep over every index of the 32 KiB caches counts, and then for every line.
TEST(BoardCacheModel, IndexOperationsCountOnlyOverTheWholeCache)
{
    constexpr std::uint32_t index_wb_d = 0x01, index_inv_i = 0x00;
    for (const std::uint32_t sweep : {32u * 1024, 32u * 1024 - 32}) {
        SCOPED_TRACE(testing::Message() << "index operations over " << sweep << " bytes");
        std::vector<std::uint32_t> code = program({step::copy});
        li(code, t1, 0x80000000);
        li(code, t2, 0x80000000 + sweep);
        // t1 runs over the sweep, both caches on each index.
        code.insert(code.end(), {cache(index_wb_d, 0, t1), cache(index_inv_i, 0, t1),
                                 addiu(t1, t1, 32), bne(t1, t2, -4), nop, sync_, jr_hb(t0), nop});
        board::config cfg;
        cfg.max_instructions = 100000;
        board::board b(cfg);
        ASSERT_TRUE(b.load_elf(elf_file(code, load_at), "t.elf").ok());
        const board::result r = b.run();
        if (sweep == 32 * 1024) {
            EXPECT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
            EXPECT_FALSE(r.coherence.fault);
        } else {
            EXPECT_EQ(r.stop, board::stop_kind::fault) << r.summary;
            ASSERT_TRUE(r.coherence.fault);
            EXPECT_EQ(r.coherence.fault->problem, board::cache_problem::fetch_not_written_back);
        }
    }
}

} // namespace
