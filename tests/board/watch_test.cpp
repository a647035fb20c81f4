// Tests of the board's write watches: stores into watched memory through
// either view of the RAM are recorded with the storing instruction, stores
// beside the range or before the watch is armed are not, and the report and
// the tool's exit status tell of them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "board/board.h"
#include "tests/board/mips_asm.h"

using namespace asm_mips;

namespace {

// Both the segment's address and the entry point, so the addresses computed in storing match what
// the board executes.
constexpr std::uint32_t load_at = 0x80001000;
// The watched range in these tests: 64 bytes, well away from the code.
constexpr std::uint32_t watched = 0x80004000;
// The end is exclusive: 0x80004040 is the first byte no longer watched.
constexpr std::uint32_t watched_end = watched + 64;
// Added to a kseg0 address, this gives the uncached kseg1 alias of the same RAM: 0x80004008
// becomes 0xA0004008.
constexpr std::uint32_t kseg1_view = 0x20000000;

enum class width { byte, half, word };

struct store {
    std::uint32_t address;
    width w;
};

// Stores 0x11223344 (or its low part) at each address in turn, then halts.
// Returns the program and the address of each store instruction.
std::vector<std::uint32_t> storing(const std::vector<store>& stores,
                                   std::vector<std::uint32_t>& store_pcs)
{
    std::vector<std::uint32_t> code;
    // t1 is loaded once and never overwritten, so each store writes from the same value.
    li(code, t1, 0x11223344);
    for (const store& s : stores) {
        li(code, t0, s.address);
        // Taken after the address is loaded and before the store is appended, so it is the store's
        // own address. The first store follows four words, at 0x80001010; the second follows
        // seven, at 0x8000101C.
        store_pcs.push_back(load_at + 4 * static_cast<std::uint32_t>(code.size()));
        switch (s.w) {
        case width::byte:
            code.push_back(sb(t1, 0, t0));
            break;
        case width::half:
            code.push_back(sh(t1, 0, t0));
            break;
        case width::word:
            code.push_back(sw(t1, 0, t0));
            break;
        }
    }
    // The nop fills the delay slot of the endless branch, which the board reports as halt_loop.
    code.insert(code.end(), {b_self, nop});
    return code;
}

// armed_at applies only to the default watch; a caller that passes its own watches sets the arming
// in each of them.
board::result run_watched(const std::vector<std::uint32_t>& code,
                          std::optional<std::uint32_t> armed_at,
                          std::vector<board::write_watch> watches = {})
{
    board::config cfg;
    // Ends the run even if the program never reaches its halt loop.
    cfg.max_instructions = 10000;
    if (watches.empty()) {
        watches.push_back({"data", {watched, watched_end}, armed_at});
    }
    cfg.write_watches = watches;
    board::board b(cfg);
    const auto s = b.load_elf(elf_file(code, load_at, {segment{1, load_at, 0}}), "t.elf");
    // An ASSERT cannot be used here, because it returns without a value and this function has a
    // result.
    EXPECT_TRUE(s.ok()) << s.error;
    return b.run();
}

struct watch_case {
    const char* what;
    std::vector<store> stores;
    // Which stores are stray, by their index in stores.
    std::vector<std::size_t> stray;
    // Runs parallel to stray, not to stores: widths[i] belongs to stores[stray[i]].
    std::vector<std::uint32_t> widths;
};

TEST(BoardWatch, StoresIntoTheRangeAreStrayAndStoresBesideItAreNot)
{
    // The cases sit on the edges: the halfword at watched - 2 ends right before the range, the
    // byte at watched_end is the first one after it, and the word at watched + 60 fills the last
    // four bytes.
    const watch_case cases[] = {
        {"a word store into the range", {{watched + 8, width::word}}, {0}, {4}},
        {"the same word through kseg1", {{watched + 8 + kseg1_view, width::word}}, {0}, {4}},
        {"a byte store on the range's last byte", {{watched_end - 1, width::byte}}, {0}, {1}},
        {"a halfword store on its first bytes", {{watched, width::half}}, {0}, {2}},
        {"stores just below and just above",
         {{watched - 4, width::word}, {watched - 2, width::half}, {watched_end, width::byte}},
         {},
         {}},
        {"a store elsewhere, then two inside",
         {{0x80008000, width::word}, {watched + 60, width::word}, {watched + 32, width::byte}},
         {1, 2},
         {4, 1}},
    };
    for (const watch_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> pcs;
        const auto code = storing(c.stores, pcs);
        const board::result r = run_watched(code, std::nullopt);
        EXPECT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
        // The list is indexed below, so a wrong size must end the test here.
        ASSERT_EQ(r.stray_write_count, c.stray.size());
        ASSERT_EQ(r.stray_writes.size(), c.stray.size());
        for (std::size_t i = 0; i < c.stray.size(); ++i) {
            const board::stray_write& w = r.stray_writes[i];
            const store& s = c.stores[c.stray[i]];
            EXPECT_EQ(w.watch, "data");
            EXPECT_EQ(w.pc, pcs[c.stray[i]]);
            // The address is expected as the program used it: the kseg1 case must report
            // 0xA0004008, not its kseg0 twin.
            EXPECT_EQ(w.address, s.address);
            EXPECT_EQ(w.width, c.widths[i]);
            // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined. Width 2
            // gives 0xFFFF and the value 0x3344; width 1 gives 0xFF and 0x44.
            const std::uint32_t mask = w.width == 4 ? 0xFFFFFFFF : (1u << (8 * w.width)) - 1;
            EXPECT_EQ(w.value, 0x11223344u & mask);
        }
    }
}

TEST(BoardWatch, StoresBeforeTheArmingInstructionAreAllowed)
{
    std::vector<std::uint32_t> pcs;
    const auto code = storing({{watched, width::word}, {watched + 4, width::word}}, pcs);
    // Armed at the second store: the first is the start-up's, the second stray.
    const board::result r = run_watched(code, pcs[1]);
    // The arming address is itself a store, and that store counts: the watch is live before the
    // instruction there takes effect.
    ASSERT_EQ(r.stray_write_count, 1u);
    EXPECT_EQ(r.stray_writes[0].pc, pcs[1]);
    EXPECT_EQ(r.stray_writes[0].address, watched + 4);

    // Never reached: never armed.
    const board::result never = run_watched(code, 0x80009000);
    EXPECT_EQ(never.stray_write_count, 0u);
}

TEST(BoardWatch, EachStrayWriteNamesItsWatch)
{
    std::vector<std::uint32_t> pcs;
    const auto code = storing({{0x80005000, width::word}, {watched, width::word}}, pcs);
    const board::result r = run_watched(code, std::nullopt,
                                        {{"data", {watched, watched_end}, std::nullopt},
                                         {"other", {0xA0005000, 0xA0005004}, std::nullopt}});
    // The second watch is given in kseg1 while its store goes through kseg0, so a match must not
    // depend on the view. The records follow the order of the stores, not that of the watches.
    ASSERT_EQ(r.stray_writes.size(), 2u);
    EXPECT_EQ(r.stray_writes[0].watch, "other");
    EXPECT_EQ(r.stray_writes[1].watch, "data");
    const std::string report = board::format_report(r, false);
    EXPECT_NE(report.find("board: 2 stray writes into watched memory"), std::string::npos)
        << report;
    EXPECT_NE(report.find("4-byte store of 0x11223344 to 0x80004000 (watch data)"),
              std::string::npos)
        << report;
}

TEST(BoardWatch, ARangeOutsideOneSegmentIsRefused)
{
    // In turn: an empty range, one below kseg0, and one that starts in kseg0 and runs across
    // 0xA0000000 into kseg1.
    for (const board::address_range& bad : {board::address_range{0x80004000, 0x80004000},
                                            board::address_range{0x00004000, 0x00004010},
                                            board::address_range{0x9FFFFFF0, 0xA0000010}}) {
        SCOPED_TRACE(bad.begin);
        board::config cfg;
        cfg.write_watches.push_back({"bad", bad, std::nullopt});
        // The constructor itself must refuse the range; no program is loaded or run.
        EXPECT_THROW(board::board{cfg}, std::invalid_argument);
    }
}

TEST(BoardWatch, TheToolFailsARunWithAStrayWrite)
{
    std::vector<std::uint32_t> pcs;
    const auto code = storing({{watched, width::word}}, pcs);
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrin-board-watch-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto elf = dir / "store.elf";
    const auto bytes = elf_file(code, load_at, {segment{1, load_at, 0}});
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the tool opens it.
    std::ofstream(elf, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const auto err = dir / "err";
    const auto run = [&](const std::string& watch) {
        // The command goes through a shell: the quotes protect spaces in paths, and the
        // redirection truncates err, so each run's text stands alone.
        const std::string cmd = std::string("'") + KESTRIN_BOARD_EXE + "' --quiet " + watch + " '" +
                                elf.string() + "' 2>'" + err.string() + "'";
        const int raw = std::system(cmd.c_str());
        std::ifstream in(err);
        // A tool killed by a signal has no exit status and yields -1, which matches neither
        // expected value.
        return std::pair{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                         std::string(std::istreambuf_iterator<char>(in), {})};
    };
    const auto [status, text] = run("--watch data=0x80004000:0x80004040");
    // Status 2 marks the stray write; the same program halting without one gives 1 below.
    EXPECT_EQ(status, 2) << text;
    EXPECT_NE(text.find("board: 1 stray write into watched memory"), std::string::npos) << text;
    // Armed only where the program never goes: the plain halt of a loader.
    const auto [unarmed, unarmed_text] = run("--watch data=0x80004000:0x80004040@0x80009000");
    EXPECT_EQ(unarmed, 1) << unarmed_text;
    // Reached even after a failed check, since the EXPECT macros above do not leave the test.
    std::filesystem::remove_all(dir);
}

} // namespace
