// Tests of the emulated board through its C++ interface: memory views, the
// UART model, the boot monitor's ELF checks, the stops, the instruction count
// and the records of cache, sync and coprocessor-0 instructions.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "tests/board/mips_asm.h"

using namespace asm_mips;

namespace {

constexpr std::uint32_t load_at = 0x80001000;
constexpr std::uint32_t uart_kseg1 = 0xBE000C00;

// A guard only: a broken program ends at this limit instead of spinning.
board::config guarded()
{
    board::config c;
    c.max_instructions = 100000;
    return c;
}

struct run_out {
    std::unique_ptr<board::board> b;
    board::result r;
};

// Wraps code in an ELF file at `at`, loads it and runs it; the board is kept
// for memory checks after the run.
run_out run_code(const std::vector<std::uint32_t>& code, board::config cfg = guarded(),
                 std::uint32_t at = load_at,
                 const std::function<void(board::board&)>& before = nullptr)
{
    run_out o{std::make_unique<board::board>(std::move(cfg)), {}};
    const board::load_status s = o.b->load_elf(elf_file(code, at, {segment{1, at, 0}}), "t.elf");
    EXPECT_TRUE(s.ok()) << s.error;
    if (before) {
        before(*o.b);
    }
    o.r = o.b->run();
    return o;
}

// ---------------------------------------------------------------- memory views

TEST(BoardMemory, Kseg0AndKseg1ReachTheSamePhysicalWordFromTheApi)
{
    board::board b(guarded());
    b.write_word(0x80002000, 0x12345678);
    EXPECT_EQ(b.read_word(0xA0002000), 0x12345678u);
    b.write_word(0xA0002004, 0x9ABCDEF0);
    EXPECT_EQ(b.read_word(0x80002004), 0x9ABCDEF0u);
}

TEST(BoardMemory, AStoreThroughKseg1IsLoadedThroughKseg0ByTheProgram)
{
    std::vector<std::uint32_t> code;
    li(code, t0, 0x80002000);
    li(code, t1, 0xA0002000);
    li(code, t2, 0x5A5AC3C3);
    code.push_back(sw(t2, 0, t1));
    code.push_back(lw(t3, 0, t0));
    code.push_back(sw(t3, 4, t0));
    code.insert(code.end(), {b_self, nop});
    const auto o = run_code(code);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.cpu.gpr[t3], 0x5A5AC3C3u);
    EXPECT_EQ(o.b->read_word(0xA0002004), 0x5A5AC3C3u);
}

TEST(BoardMemory, CodeRunsFromTheUncachedView)
{
    board::config cfg = guarded();
    cfg.start = 0xA0001000;
    const auto o = run_code({nop, b_self, nop}, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.halt_address, 0xA0001004u);
}

TEST(BoardMemory, CodeOverwrittenAfterItRanRunsAsNowStored)
{
    // As when the kernel is unpacked over the start-up code that ran there:
    // a routine at 0x80002000 runs, is overwritten through kseg1 with a halt
    // loop, and is called again, after the instruction cache has dropped the
    // line and a hazard barrier.
    std::vector<std::uint32_t> code;
    code.insert(code.end(), {jal(0x80002000), nop});
    li(code, t0, 0xA0002000);
    li(code, t1, b_self);
    li(code, t3, 0x80002000);
    // b . and a nop for its delay slot, which held jr ra.
    code.insert(code.end(),
                {sw(t1, 0, t0), sw(zero, 4, t0), cache(board::cache_op::hit_invalidate_i, 0, t3),
                 jalr_hb(ra, t3), nop, b_self, nop});
    const auto o = run_code(code, guarded(), load_at, [](board::board& b) {
        b.write_word(0x80002000, addiu(t2, zero, 1));
        b.write_word(0x80002004, jr(ra));
        b.write_word(0x80002008, nop);
    });
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.halt_address, 0x80002000u);
    EXPECT_EQ(o.r.cpu.gpr[t2], 1u);
    EXPECT_EQ(o.b->view_memory(0x80002000, 4)[0], 0xFF); // b . is 0x1000FFFF
}

TEST(BoardMemory, AccessesOutsideRamAreRefused)
{
    struct {
        std::uint32_t address, length;
    } const cases[] = {
        {0x00001000, 4}, // kuseg: not a view of RAM
        {0xC0000000, 4}, // kseg2
        {0x83FFFFFC, 8}, // runs past the end of 64 MiB
        {0x84000000, 4}, // just above 64 MiB
        {0xA4000000, 1},
    };
    board::board b(guarded());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_THROW(b.read_memory(c.address, c.length), std::out_of_range);
    }
    EXPECT_NO_THROW(b.read_memory(0x83FFFFFC, 4)); // the last word is RAM
}

TEST(BoardMemory, MoreRamReachesFurther)
{
    board::config cfg = guarded();
    cfg.ram_mib = 128;
    board::board b(cfg);
    b.write_word(0x87FFFFFC, 7);
    EXPECT_EQ(b.read_word(0xA7FFFFFC), 7u);
    for (std::uint32_t mib : {0u, board::max_ram_mib + 1}) {
        board::config bad;
        bad.ram_mib = mib;
        EXPECT_THROW(board::board{bad}, std::invalid_argument) << mib;
    }
}

TEST(BoardMemory, LowestChangedWordFindsTheDeepestStackStore)
{
    board::config cfg = guarded();
    cfg.fills.push_back({0x80100000, 0x1000, 0xDEADBEEF});
    std::vector<std::uint32_t> code;
    li(code, sp, 0x80101000);
    code.insert(code.end(), {sw(zero, -12, sp), sw(sp, -4, sp), b_self, nop});
    const auto o = run_code(code, cfg);
    EXPECT_EQ(o.b->lowest_changed_word(0x80100000, 0x1000, 0xDEADBEEF), 0x80100FF4u);
    EXPECT_EQ(o.b->lowest_changed_word(0x80100000, 0xFF0, 0xDEADBEEF), std::nullopt);
}

// ---------------------------------------------------------------- UART

TEST(BoardUart, AStoreToThrSendsItsLowByte)
{
    std::vector<std::uint32_t> code;
    li(code, t4, uart_kseg1);
    li(code, t0, 0xFFFFFF8A); // a character widened with its sign
    code.push_back(sw(t0, 0, t4));
    code.push_back(addiu(t0, zero, 'h'));
    code.push_back(sw(t0, 0, t4));
    code.insert(code.end(), {b_self, nop});
    std::string echoed;
    board::config cfg = guarded();
    cfg.console_sink = [&](char c) { echoed.push_back(c); };
    const auto o = run_code(code, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.console, "\x8Ah");
    EXPECT_EQ(echoed, o.r.console);
    ASSERT_EQ(o.r.uart_log.size(), 2u);
    EXPECT_TRUE(o.r.uart_log[0].write);
    EXPECT_EQ(o.r.uart_log[0].offset, board::uart::thr);
    EXPECT_EQ(o.r.uart_log[0].value, 0xFFFFFF8Au);
    EXPECT_EQ(o.r.uart_log[0].pc, load_at + 16);
    EXPECT_EQ(o.r.uart_log[0].instruction, 4u);
    EXPECT_EQ(o.r.uart_log[1].value, std::uint32_t{'h'});
}

TEST(BoardUart, TheTransmitterReadsBusyForTheGivenNumberOfStatusReads)
{
    struct {
        std::uint32_t busy_reads, busy_status;
        std::uint32_t expect[5]; // one read before the store, four after
    } const cases[] = {
        {0, 0x00, {0x60, 0x60, 0x60, 0x60, 0x60}},
        {1, 0x00, {0x60, 0x00, 0x60, 0x60, 0x60}},
        {2, 0x00, {0x60, 0x00, 0x00, 0x60, 0x60}},
        {3, 0x20, {0x60, 0x20, 0x20, 0x20, 0x60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy_reads);
        std::vector<std::uint32_t> code;
        li(code, t4, uart_kseg1);
        li(code, t5, 0x80003000);
        code.push_back(lw(t0, 0x14, t4));
        code.push_back(sw(t0, 0, t5));
        code.push_back(addiu(t1, zero, 'x'));
        code.push_back(sw(t1, 0, t4));
        for (int i = 1; i <= 4; ++i) {
            code.push_back(lw(t0, 0x14, t4));
            code.push_back(sw(t0, 4 * i, t5));
        }
        code.insert(code.end(), {b_self, nop});
        board::config cfg = guarded();
        cfg.busy_reads = c.busy_reads;
        cfg.busy_status = c.busy_status;
        const auto o = run_code(code, cfg);
        ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
        for (std::uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(o.b->read_word(0x80003000 + 4 * i), c.expect[i]) << "read " << i;
        }
        EXPECT_EQ(o.r.uart.status_reads, 5u);
        EXPECT_EQ(o.r.uart.busy_status_reads, std::min<std::uint32_t>(c.busy_reads, 4));
        EXPECT_EQ(o.r.uart.stores_while_busy, 0u);
    }
}

TEST(BoardUart, AStoreIntoABusyTransmitterIsCounted)
{
    std::vector<std::uint32_t> code;
    li(code, t4, uart_kseg1);
    code.push_back(addiu(t1, zero, 'a'));
    code.push_back(sw(t1, 0, t4));
    code.push_back(sw(t1, 0, t4)); // no wait between the two characters
    code.insert(code.end(), {b_self, nop});
    for (std::uint32_t busy : {0u, 1u}) {
        board::config cfg = guarded();
        cfg.busy_reads = busy;
        const auto o = run_code(code, cfg);
        EXPECT_EQ(o.r.console, "aa");
        EXPECT_EQ(o.r.uart.stores_while_busy, busy) << busy;
    }
}

TEST(BoardUart, EveryOtherRegisterOrWidthIsABadAccess)
{
    struct {
        const char* what;
        std::uint32_t insn;
        bool write;
        std::uint32_t address, width;
    } const cases[] = {
        {"byte store to THR", sb(t1, 0x00, t4), true, 0x1E000C00, 1},
        {"halfword store to THR", sh(t1, 0x00, t4), true, 0x1E000C00, 2},
        {"word load of the receive buffer", lw(t1, 0x00, t4), false, 0x1E000C00, 4},
        {"byte load of LSR", lb(t1, 0x14, t4), false, 0x1E000C14, 1},
        {"word store to LSR", sw(t1, 0x14, t4), true, 0x1E000C14, 4},
        {"word store to LCR", sw(t1, 0x0C, t4), true, 0x1E000C0C, 4},
        {"word load below the UART", lw(t1, -0xC00, t4), false, 0x1E000000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> code;
        li(code, t4, uart_kseg1);
        code.push_back(addiu(t1, zero, 'q'));
        code.push_back(c.insn);
        code.insert(code.end(), {b_self, nop});
        const auto o = run_code(code);
        ASSERT_EQ(o.r.stop, board::stop_kind::bad_uart_access) << o.r.summary;
        ASSERT_TRUE(o.r.bad_uart.has_value());
        EXPECT_EQ(o.r.bad_uart->write, c.write);
        EXPECT_EQ(o.r.bad_uart->address, c.address);
        EXPECT_EQ(o.r.bad_uart->width, c.width);
        EXPECT_EQ(o.r.cpu.pc, load_at + 12);
        EXPECT_EQ(o.r.instructions, 4u);
        EXPECT_NE(o.r.summary.find("bad UART access"), std::string::npos);
        EXPECT_EQ(o.r.console, "");
    }
}

// ---------------------------------------------------------------- boot monitor

std::vector<std::uint8_t> good_elf()
{
    return elf_file(std::vector<std::uint32_t>{b_self, nop}, load_at);
}

void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

TEST(BoardElf, RefusalsNameTheFileAndTheReason)
{
    using bytes = std::vector<std::uint8_t>;
    const std::vector<std::uint32_t> two = {b_self, nop};
    struct {
        const char* what;
        bytes file;
        const char* reason;
    } const cases[] = {
        {"empty", {}, "empty file"},
        {"not ELF", bytes{'#', '!', '/', 'b', 'i', 'n'}, "not an ELF file"},
        {"cut inside the magic", bytes{0x7F, 'E', 'L'}, "truncated ELF header"},
        {"cut inside the header",
         [] {
             bytes f = good_elf();
             f.resize(40);
             return f;
         }(),
         "truncated ELF header (40 of 52 bytes)"},
        {"64-bit",
         [] {
             bytes f = good_elf();
             f[4] = 2;
             return f;
         }(),
         "not a 32-bit ELF file"},
        {"big-endian",
         [] {
             bytes f = good_elf();
             f[5] = 2;
             return f;
         }(),
         "not a little-endian ELF file"},
        {"x86",
         [] {
             bytes f = good_elf();
             f[18] = 3;
             return f;
         }(),
         "not a MIPS ELF file (machine 3)"},
        {"relocatable",
         [] {
             bytes f = good_elf();
             f[16] = 1;
             return f;
         }(),
         "not an executable ELF file (type 1)"},
        {"no program headers",
         [] {
             bytes f = good_elf();
             f[44] = 0;
             return f;
         }(),
         "no loadable segment"},
        {"only a note", elf_file(two, load_at, {segment{4, load_at, 0}}), "no loadable segment"},
        {"two loadable segments",
         elf_file(two, load_at, {segment{1, load_at, 0}, segment{1, 0x80100000, 0}}),
         "2 loadable segments"},
        {"file size above memory size",
         [] {
             bytes f = good_elf();
             put32(f, 52 + 20, 4);
             return f;
         }(),
         "exceeds its memory size"},
        {"segment cut short",
         [] {
             bytes f = good_elf();
             f.resize(f.size() - 1);
             return f;
         }(),
         "truncated segment"},
        {"program headers cut short",
         [] {
             bytes f = good_elf();
             f.resize(60);
             return f;
         }(),
         "truncated program header table"},
        {"segment in kuseg", elf_file(two, 0x1000, {segment{1, 0x1000, 0}}), "outside RAM"},
        {"segment in kseg2", elf_file(two, 0xC0000000, {segment{1, 0xC0000000, 0}}), "outside RAM"},
        {"segment past the end of RAM", elf_file(two, 0x83FFFFFC, {segment{1, 0x83FFFFFC, 0}}),
         "outside RAM"},
        {"memory size past the end of RAM",
         elf_file(two, 0x83FF0000, {segment{1, 0x83FF0000, 0x10000}}), "outside RAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board::board b(guarded());
        const board::load_status s = b.load_elf(c.file, "bad.elf");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error.rfind("bad.elf: ", 0), 0u) << s.error;
        EXPECT_NE(s.error.find(c.reason), std::string::npos) << s.error;
        EXPECT_EQ(s.error.find('\n'), std::string::npos) << s.error;
    }
}

TEST(BoardElf, FilesThatCannotBeReadAreRefused)
{
    const auto dir = std::filesystem::temp_directory_path() / "kestrin-board-test-dir";
    std::filesystem::create_directories(dir);
    const auto empty = dir / "empty.elf";
    std::ofstream(empty).close();
    struct {
        std::string path;
        const char* reason;
    } const cases[] = {
        {(dir / "missing.elf").string(), "no such file"},
        {dir.string(), "is a directory"},
        {empty.string(), "empty file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const board::result r = board::boot(guarded(), c.path);
        EXPECT_EQ(r.stop, board::stop_kind::load_error);
        EXPECT_EQ(r.summary, c.path + ": " + c.reason);
    }
    std::filesystem::remove_all(dir);
}

TEST(BoardElf, TheSegmentLandsAtItsAddressAndTheRestOfItsMemoryIsCleared)
{
    board::config cfg = guarded();
    cfg.fills.push_back({0x80001000, 0x100, 0xEEEEEEEE});
    board::board b(cfg);
    const std::vector<std::uint32_t> code = {nop, b_self, nop};
    ASSERT_TRUE(b.load_elf(elf_file(code, load_at, {segment{1, load_at, 0x10}}), "t.elf").ok());
    for (std::uint32_t i = 0; i < code.size(); ++i) {
        EXPECT_EQ(b.read_word(load_at + 4 * i), code[i]);
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.read_word(load_at + 12 + 4 * i), 0u) << "memory-size word " << i;
    }
    EXPECT_EQ(b.read_word(load_at + 0x1C), 0xEEEEEEEEu) << "beyond the segment";
}

TEST(BoardElf, AnotherStartAddressGetsACopyAndStartsThere)
{
    board::config cfg = guarded();
    cfg.start = 0x82000000;
    const std::vector<std::uint32_t> code = {nop, b_self, nop};
    const auto o = run_code(code, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.halt_address, 0x82000004u);
    for (std::uint32_t i = 0; i < code.size(); ++i) {
        EXPECT_EQ(o.b->read_word(load_at + 4 * i), code[i]);
        EXPECT_EQ(o.b->read_word(0x82000000 + 4 * i), code[i]);
    }
}

TEST(BoardElf, AStartAddressNeedsRoomAndAnEntryInsideTheSegment)
{
    const std::vector<std::uint32_t> code = {b_self, nop};
    board::config cfg = guarded();
    cfg.start = 0x83FFFFFC;
    board::board b(cfg);
    const auto s = b.load_elf(elf_file(code, load_at), "t.elf");
    EXPECT_NE(s.error.find("start address 0x83FFFFFC"), std::string::npos) << s.error;

    cfg.start = 0x82000000;
    board::board b2(cfg);
    const auto s2 = b2.load_elf(elf_file(code, 0x80002000), "t.elf");
    EXPECT_NE(s2.error.find("entry 0x80002000 lies outside the segment"), std::string::npos)
        << s2.error;
}

// ---------------------------------------------------------------- stops

TEST(BoardStops, HaltLoopsAreBranchesToThemselvesThatCannotLeave)
{
    struct {
        const char* what;
        std::vector<std::uint32_t> code;
        board::stop_kind stop;
        std::uint32_t at; // offset of the halt loop
        std::uint64_t instructions;
    } const cases[] = {
        {"b . after two nops", {nop, nop, b_self, nop}, board::stop_kind::halt_loop, 8, 4},
        {"b . with work in its delay slot",
         {b_self, addiu(t0, t0, 1)},
         board::stop_kind::halt_loop,
         0,
         2},
        {"j to itself", {nop, j(load_at + 4), nop}, board::stop_kind::halt_loop, 4, 3},
        {"bne that stays taken",
         {addiu(t0, zero, 1), bne(t0, zero, -1), nop},
         board::stop_kind::halt_loop,
         4,
         3},
        // bnez t0, . with t0 counted down in the delay slot: leaves after 4 rounds.
        {"bne that counts down in its delay slot",
         {addiu(t0, zero, 3), bne(t0, zero, -1), addiu(t0, t0, -1), b_self, nop},
         board::stop_kind::halt_loop,
         12,
         11},
        {"beq not taken",
         {addiu(t1, zero, 1), beq(zero, t1, -1), nop, b_self, nop},
         board::stop_kind::halt_loop,
         12,
         5},
        // A two-instruction loop is not a branch to itself: only the limit ends it.
        {"loop through another instruction",
         {nop, beq(zero, zero, -2), nop},
         board::stop_kind::instruction_limit,
         0,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.max_instructions = 1000;
        const auto o = run_code(c.code, cfg);
        ASSERT_EQ(o.r.stop, c.stop) << o.r.summary;
        EXPECT_EQ(o.r.instructions, c.instructions);
        if (c.stop == board::stop_kind::halt_loop) {
            EXPECT_EQ(o.r.halt_address, load_at + c.at);
            EXPECT_EQ(o.r.cpu.pc, load_at + c.at);
        }
    }
}

// The image at 0x82000000 sets the boot registers and jumps to a kernel that
// is a halt loop at 0x80001000; a3 is set in the jump's delay slot.
std::vector<std::uint32_t> jump_to_kernel()
{
    std::vector<std::uint32_t> code;
    li(code, a0, 0x11111111);
    li(code, a1, 0x22222222);
    li(code, a2, 0x33333333);
    li(code, sp, 0x823CD790);
    li(code, t0, 0x80001000);
    code.push_back(jr(t0));
    code.push_back(addiu(a3, zero, 0x44));
    return code;
}

void put_kernel(board::board& b)
{
    b.write_word(0x80001000, b_self);
    b.write_word(0x80001004, nop);
}

TEST(BoardStops, TheHandOffStopsWithTheKernelsRegisters)
{
    board::config cfg = guarded();
    cfg.stop_at_kernel = true;
    cfg.status = 0x1000FF00;
    int calls = 0;
    cfg.on_kernel_entry = [&](const board::handoff&) { ++calls; };
    const auto o = run_code(jump_to_kernel(), cfg, 0x82000000, put_kernel);
    ASSERT_EQ(o.r.stop, board::stop_kind::kernel_entry) << o.r.summary;
    ASSERT_TRUE(o.r.kernel.has_value());
    const board::cpu_state& k = o.r.kernel->cpu;
    EXPECT_EQ(k.pc, 0x80001000u);
    EXPECT_EQ(k.a(0), 0x11111111u);
    EXPECT_EQ(k.a(1), 0x22222222u);
    EXPECT_EQ(k.a(2), 0x33333333u);
    EXPECT_EQ(k.a(3), 0x44u);
    EXPECT_EQ(k.sp(), 0x823CD790u);
    EXPECT_EQ(k.status, 0x1000FF00u);
    EXPECT_EQ(o.r.kernel->instructions, 12u);
    EXPECT_EQ(o.r.instructions, 12u);
    EXPECT_EQ(o.r.cpu.pc, 0x80001000u);
    EXPECT_EQ(calls, 1);
}

TEST(BoardStops, WithoutStoppingAtTheHandOffTheKernelRuns)
{
    const auto o = run_code(jump_to_kernel(), guarded(), 0x82000000, put_kernel);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    ASSERT_TRUE(o.r.kernel.has_value());
    EXPECT_EQ(o.r.kernel->instructions, 12u);
    EXPECT_EQ(o.r.kernel->cpu.a(3), 0x44u);
    EXPECT_EQ(o.r.kernel->cpu.status, board::reset_status);
    EXPECT_EQ(o.r.halt_address, 0x80001000u);
    EXPECT_EQ(o.r.instructions, 14u); // the kernel's b . and its delay slot
}

TEST(BoardStops, TheRunsFirstInstructionAtTheKernelAddressIsNoHandOff)
{
    // Loaded at the kernel's address, as the loader is: only coming back is the hand-off.
    std::vector<std::uint32_t> code = {nop, nop};
    li(code, t0, load_at);
    code.push_back(jr(t0));
    code.push_back(nop);
    board::config cfg = guarded();
    cfg.stop_at_kernel = true;
    const auto o = run_code(code, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::kernel_entry) << o.r.summary;
    EXPECT_EQ(o.r.kernel->instructions, 6u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(o.r.kernel->cpu.a(i), board::default_boot_args[i]);
    }
}

TEST(BoardStops, AnotherKernelEntryAddressCanBeGiven)
{
    board::config cfg = guarded();
    cfg.stop_at_kernel = true;
    cfg.kernel_entry = 0x80001008;
    const auto o = run_code({nop, nop, nop, b_self, nop}, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::kernel_entry) << o.r.summary;
    EXPECT_EQ(o.r.instructions, 2u);
}

TEST(BoardStops, FaultsReportPcAndAddress)
{
    struct {
        const char* what;
        std::vector<std::uint32_t> code;
        std::optional<std::uint32_t> status;
        std::uint32_t pc;
        std::optional<std::uint32_t> address;
        const char* cause;
    } const cases[] = {
        {"syscall", {nop, syscall_}, {}, load_at + 4, {}, "syscall"},
        {"break", {break_}, {}, load_at, {}, "break"},
        {"reserved instruction", {nop, 0xFC000000}, {}, load_at + 4, {}, "reserved instruction"},
        {"unaligned load",
         {lui(t1, 0x8000), lw(t0, 0x1001, t1)},
         {},
         load_at + 4,
         0x80001001,
         "address error"},
        {"load from no memory",
         {lui(t1, 0xBF00), lw(t0, 8, t1)},
         {},
         load_at + 4,
         0xBF000008,
         "load from unmapped memory"},
        {"store beyond RAM",
         {lui(t1, 0x8400), sw(t0, 0, t1)},
         {},
         load_at + 4,
         0x84000000,
         "store to unmapped memory"},
        {"jump beyond RAM",
         {lui(t1, 0x8400), jr(t1), nop},
         {},
         0x84000000,
         0x84000000,
         "instruction fetch from unmapped memory"},
        // With ERL clear, kuseg goes through the TLB, which holds nothing.
        {"jump into kuseg without a TLB",
         {lui(t1, 0x0040), jr(t1), nop},
         0x10400000,
         0x00400000,
         0x00400000,
         "TLB miss on load or fetch (TLBL) on instruction fetch"},
        {"wait with no interrupt", {nop, wait_}, {}, load_at + 4, {}, "wait instruction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg = guarded();
        cfg.status = c.status;
        const auto o = run_code(c.code, cfg);
        ASSERT_EQ(o.r.stop, board::stop_kind::fault) << o.r.summary;
        ASSERT_TRUE(o.r.fault.has_value());
        EXPECT_EQ(o.r.cpu.pc, c.pc);
        EXPECT_EQ(o.r.fault->address, c.address);
        EXPECT_NE(o.r.fault->cause.find(c.cause), std::string::npos) << o.r.fault->cause;
    }
}

// ---------------------------------------------------------------- counting

// t0 = 3; three rounds of (addiu, bne, delay slot); then b . and its delay slot.
const std::vector<std::uint32_t> countdown = {
    addiu(t0, zero, 3), addiu(t0, t0, -1), bne(t0, zero, -2), nop, b_self, nop,
};

TEST(BoardCount, EveryInstructionIsCountedOnceDelaySlotsIncluded)
{
    const auto o = run_code(countdown);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.instructions, 1u + 3 * 3 + 2);
}

TEST(BoardCount, TheLimitStopsInFrontOfTheNextInstruction)
{
    struct {
        std::uint64_t limit;
        std::uint32_t pc; // offset of the instruction not executed
        std::uint32_t t0;
        board::stop_kind stop;
    } const cases[] = {
        {1, 4, 3, board::stop_kind::instruction_limit},
        {3, 12, 2, board::stop_kind::instruction_limit}, // in front of a delay slot
        {4, 4, 2, board::stop_kind::instruction_limit},
        {10, 16, 0, board::stop_kind::instruction_limit},
        // The limit is checked first when both would stop at the same instruction.
        {12, 16, 0, board::stop_kind::instruction_limit},
        {13, 16, 0, board::stop_kind::halt_loop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        board::config cfg;
        cfg.max_instructions = c.limit;
        const auto o = run_code(countdown, cfg);
        ASSERT_EQ(o.r.stop, c.stop) << o.r.summary;
        EXPECT_EQ(o.r.instructions, std::min<std::uint64_t>(c.limit, 12));
        EXPECT_EQ(o.r.cpu.pc, load_at + c.pc);
        EXPECT_EQ(o.r.cpu.gpr[t0], c.t0);
    }
}

TEST(BoardCount, StopAddressStopsBeforeExecutingIt)
{
    for (const auto& [at, executed] : {std::pair{4u, 1u}, std::pair{16u, 10u}, std::pair{0u, 0u}}) {
        SCOPED_TRACE(at);
        board::config cfg = guarded();
        cfg.stop_at = load_at + at;
        const auto o = run_code(countdown, cfg);
        ASSERT_EQ(o.r.stop, board::stop_kind::stop_address) << o.r.summary;
        EXPECT_EQ(o.r.instructions, executed);
        EXPECT_EQ(o.r.cpu.pc, load_at + at);
    }
}

TEST(BoardCount, AFaultingInstructionIsCounted)
{
    const auto o = run_code({nop, lui(t1, 0xBF00), lw(t0, 0, t1), nop});
    ASSERT_EQ(o.r.stop, board::stop_kind::fault) << o.r.summary;
    EXPECT_EQ(o.r.instructions, 3u);
}

TEST(BoardCount, MarksAndRangesCountWhereExecutionWent)
{
    // +0 nop, +4 nop, +8 nop, +12 j +0x100, +16 nop, ..., +0x100 nop, +0x104 b ., +0x108 nop
    std::vector<std::uint32_t> code(0x10C / 4, nop);
    code[3] = j(load_at + 0x100);
    code[0x104 / 4] = b_self;
    board::config cfg = guarded();
    cfg.marks = {{"far", {load_at + 0x100, load_at + 0x200}},
                 {"halt", {load_at + 0x104, load_at + 0x108}},
                 {"skipped", {load_at + 0x20, load_at + 0x24}}};
    cfg.count_ranges = {{load_at, load_at + 0x10}, {load_at + 0x100, load_at + 0x110}};
    const auto o = run_code(code, cfg);
    ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
    EXPECT_EQ(o.r.instructions, 8u);
    EXPECT_EQ(o.r.find_mark("far")->instruction, 5u);
    EXPECT_EQ(o.r.find_mark("far")->pc, load_at + 0x100);
    EXPECT_EQ(o.r.find_mark("halt")->instruction, 6u);
    EXPECT_EQ(o.r.find_mark("skipped")->instruction, std::nullopt);
    EXPECT_EQ(o.r.find_mark("nothing"), nullptr);
    ASSERT_EQ(o.r.ranges.size(), 2u);
    EXPECT_EQ(o.r.ranges[0].instructions, 4u); // the delay slot at +16 lies outside
    EXPECT_EQ(o.r.ranges[1].instructions, 3u); // the stop in front of b . is not counted
}

TEST(BoardCount, AMarkWhereTheBoardStopsIsNotReached)
{
    board::config cfg = guarded();
    cfg.stop_at = load_at + 4;
    cfg.marks = {{"stop", {load_at + 4, load_at + 8}}};
    const auto o = run_code(countdown, cfg);
    EXPECT_EQ(o.r.find_mark("stop")->instruction, std::nullopt);
}

// ---------------------------------------------------------------- control records

// What the loader's start-up does to coprocessor 0 and the caches, in small.
std::vector<std::uint32_t> startup_like()
{
    std::vector<std::uint32_t> code = {
        mtc0(zero, cp0_watchlo),
        mtc0(zero, cp0_watchhi),
        mtc0(zero, cp0_cause),
        mfc0(t0, cp0_status),
    };
    li(code, t1, 0x1000001F);
    code.insert(code.end(), {or_(t0, t0, t1), xori(t0, t0, 0x1F), mtc0(t0, cp0_status), ehb,
                             mtc0(zero, cp0_count), mtc0(zero, cp0_compare), ehb});
    li(code, t2, 0x82000000);
    li(code, t3, 0x82000060);
    // Three lines: each written back and invalidated, then invalidated for fetch.
    code.insert(code.end(), {cache(board::cache_op::hit_writeback_inv_d, 0, t2),
                             cache(board::cache_op::hit_invalidate_i, 0, t2), addiu(t2, t2, 32),
                             bne(t2, t3, -4), nop, sync_, b_self, nop});
    return code;
}

TEST(BoardRecords, CoprocessorZeroWritesBarriersAndSyncAreLoggedInOrder)
{
    struct {
        std::uint32_t status_before, status_written;
    } const cases[] = {
        {board::reset_status, 0x10400000},
        {0x1000FF03, 0x1000FF00},
        {0x00000000, 0x10000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_before);
        board::config cfg = guarded();
        cfg.status = c.status_before;
        const auto o = run_code(startup_like(), cfg);
        ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
        using k = board::control_kind;
        struct {
            k kind;
            std::uint32_t reg, value;
        } const want[] = {
            {k::mtc0, cp0_watchlo, 0},
            {k::mtc0, cp0_watchhi, 0},
            {k::mtc0, cp0_cause, 0},
            {k::mtc0, cp0_status, c.status_written},
            {k::ehb, 0, 0},
            {k::mtc0, cp0_count, 0},
            {k::mtc0, cp0_compare, 0},
            {k::ehb, 0, 0},
            {k::sync, 0, 0},
        };
        ASSERT_EQ(o.r.control.size(), std::size(want));
        for (std::size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(o.r.control[i].kind, want[i].kind);
            EXPECT_EQ(o.r.control[i].reg, want[i].reg);
            EXPECT_EQ(o.r.control[i].sel, 0u);
            EXPECT_EQ(o.r.control[i].value, want[i].value);
        }
        EXPECT_EQ(o.r.control[0].pc, load_at);
        EXPECT_EQ(o.r.control[0].instruction, 0u);
        EXPECT_EQ(o.r.mtc0s, 6u);
        EXPECT_EQ(o.r.ehbs, 2u);
        EXPECT_EQ(o.r.syncs, 1u);
        EXPECT_EQ(o.r.mtc0_before(o.r.control[4].instruction).size(), 4u);
        EXPECT_EQ(o.r.cpu.status, c.status_written);
    }
}

TEST(BoardRecords, AnMtc0SelectIsRecorded)
{
    const auto o = run_code({addiu(t0, zero, 5), mtc0(t0, 16, 2), b_self, nop});
    ASSERT_EQ(o.r.control.size(), 1u);
    EXPECT_EQ(o.r.control[0].reg, 16u);
    EXPECT_EQ(o.r.control[0].sel, 2u);
    EXPECT_EQ(o.r.control[0].value, 5u);
}

TEST(BoardRecords, CacheLineWalksAndTheirPairing)
{
    constexpr std::uint32_t wb = board::cache_op::hit_writeback_inv_d;
    constexpr std::uint32_t inv = board::cache_op::hit_invalidate_i;
    constexpr std::uint32_t base = 0x82000000;
    struct op {
        std::uint32_t code, address;
        std::int32_t offset = 0;
    };
    struct walk {
        std::uint32_t first, last;
        std::uint64_t lines;
    };
    struct {
        const char* what;
        std::vector<op> ops;
        bool paired;
        std::vector<walk> walks;
    } const cases[] = {
        {"three lines in order",
         {{wb, base},
          {inv, base},
          {wb, base + 32},
          {inv, base + 32},
          {wb, base + 64},
          {inv, base + 64}},
         true,
         {{base, base + 64, 3}}},
        {"effective address from base and offset",
         {{wb, base + 0x40, -0x20}, {inv, base + 0x40, -0x20}},
         true,
         {{base + 0x20, base + 0x20, 1}}},
        {"a skipped line starts a new walk",
         {{wb, base}, {inv, base}, {wb, base + 64}, {inv, base + 64}},
         true,
         {{base, base, 1}, {base + 64, base + 64, 1}}},
        {"instruction cache first", {{inv, base}, {wb, base}}, false, {}},
        {"pair on different lines", {{wb, base}, {inv, base + 32}}, false, {}},
        {"a write-back left alone",
         {{wb, base}, {inv, base}, {wb, base + 32}},
         false,
         {{base, base, 1}}},
        {"two write-backs in a row",
         {{wb, base}, {wb, base}, {inv, base}},
         false,
         {{base, base, 1}}},
        {"another cache operation", {{0x01, base}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> code;
        for (const op& o : c.ops) {
            li(code, t2, o.address);
            code.push_back(cache(o.code, o.offset, t2));
        }
        code.insert(code.end(), {b_self, nop});
        const auto o = run_code(code);
        ASSERT_EQ(o.r.stop, board::stop_kind::halt_loop) << o.r.summary;
        EXPECT_EQ(o.r.cache.total, c.ops.size());
        EXPECT_EQ(o.r.cache.strictly_paired, c.paired);
        ASSERT_EQ(o.r.cache.walks.size(), c.walks.size());
        for (std::size_t i = 0; i < c.walks.size(); ++i) {
            EXPECT_EQ(o.r.cache.walks[i].first_line, c.walks[i].first);
            EXPECT_EQ(o.r.cache.walks[i].last_line, c.walks[i].last);
            EXPECT_EQ(o.r.cache.walks[i].lines, c.walks[i].lines);
        }
    }
}

TEST(BoardRecords, CacheStatisticsByOperation)
{
    const auto o = run_code(startup_like());
    const auto& wb = o.r.cache.by_op[board::cache_op::hit_writeback_inv_d];
    const auto& inv = o.r.cache.by_op[board::cache_op::hit_invalidate_i];
    EXPECT_EQ(wb.count, 3u);
    EXPECT_EQ(wb.first_address, 0x82000000u);
    EXPECT_EQ(wb.last_address, 0x82000040u);
    EXPECT_EQ(inv.count, 3u);
    EXPECT_EQ(inv.last_address, 0x82000040u);
    EXPECT_TRUE(o.r.cache.strictly_paired);
    ASSERT_EQ(o.r.cache.walks.size(), 1u);
    // The walk lies between the second ehb and the sync.
    EXPECT_GT(o.r.cache.walks[0].first_instruction, o.r.control[7].instruction);
    EXPECT_LT(o.r.cache.walks[0].last_instruction, o.r.control[8].instruction);
}

TEST(BoardRecords, TheReportNamesTheStopAndTheRecords)
{
    const auto o = run_code(startup_like());
    const std::string text = board::format_report(o.r, true);
    for (const char* line :
         {"board: stop: halt loop", "3 Hit_Writeback_Inv_D", "3 Hit_Invalidate_I",
          "strictly paired", "walk 0x82000000 .. 0x82000040, 3 lines", "6 mtc0, 2 ehb, 1 sync",
          "mtc0 $12, 0 <- 0x10400000"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        EXPECT_EQ(text.compare(start, 7, "board: "), 0) << text.substr(start);
        start = text.find('\n', start) + 1;
    }
}

} // namespace
