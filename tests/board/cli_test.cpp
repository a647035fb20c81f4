// Tests of the kestrin-board tool: what reaches stdout and stderr, and the
// exit status for each way a run can end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/board/mips_asm.h"

using namespace asm_mips;

namespace {

// What one run of the tool left behind. A status of -1 means there was no normal exit to take a
// code from.
struct cli_run {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened yields an empty string, so a missing capture looks the same as one
// with no output. Binary mode keeps the bytes exactly as the tool wrote them.
std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class BoardCli : public ::testing::Test {
  protected:
    // Initialised as the fixture is built, when GoogleTest has already set the current test. The
    // test name in the path keeps the tests of this fixture from overwriting each other's files
    // when they run as parallel processes.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kestrin-board-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write_elf(const std::string& name, const std::vector<std::uint32_t>& code,
                          std::uint32_t at)
    {
        const auto path = dir / name;
        const auto bytes = elf_file(code, at, {segment{1, at, 0}});
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can hand the path to the tool.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // The arguments reach the shell as written, so quoting is up to the caller. Each call
    // overwrites the out and err files; the result holds their contents as strings, so an earlier
    // cli_run stays valid after a later one.
    cli_run run(const std::string& args)
    {
        const auto out = dir / "out", err = dir / "err";
        const std::string cmd = std::string("'") + KESTRIN_BOARD_EXE + "' " + args + " >'" +
                                out.string() + "' 2>'" + err.string() + "' </dev/null";
        // Blocks until the command has ended, so both captures are complete when read. The return
        // value is a wait status, not the exit code, and has to be unpacked with the macros below.
        const int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
};

// Sends "hi\n" and halts, without ever reaching a kernel.
std::vector<std::uint32_t> hello()
{
    std::vector<std::uint32_t> code;
    li(code, t4, 0xBE000C00);
    for (char c : std::string("hi\n")) {
        code.push_back(addiu(t0, zero, c));
        code.push_back(sw(t0, 0, t4));
    }
    // The nop fills the branch's delay slot, which executes on each pass of the loop.
    code.insert(code.end(), {b_self, nop});
    return code;
}

// Runs at 0x82000000 and jumps to a kernel at 0x80001000 (put there by --fill).
std::vector<std::uint32_t> to_kernel()
{
    std::vector<std::uint32_t> code;
    li(code, t0, 0x80001000);
    code.insert(code.end(), {jr(t0), nop});
    return code;
}

// Writes a halt loop at 0x80003000 through the data cache and jumps there
// with no maintenance at all.
std::vector<std::uint32_t> stale_jump()
{
    std::vector<std::uint32_t> code;
    li(code, t0, 0x80003000);
    li(code, t1, b_self);
    // The zero word is a MIPS nop, the delay slot of the stored loop. Jumping with jr_hb supplies
    // the barrier, so the fault reported is the missing write-back and not a missing barrier.
    code.insert(code.end(), {sw(t1, 0, t0), sw(zero, 4, t0), jr_hb(t0), nop});
    return code;
}

TEST_F(BoardCli, HelpDescribesTheOptions)
{
    const cli_run r = run("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--ram", "--a0", "--status", "--start", "--kernel-entry", "--stop-at-kernel", "--stop-at",
          "--max-instructions", "--busy-reads", "--quiet"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

TEST_F(BoardCli, ConsoleTextGoesToStdoutAndTheReportToStderr)
{
    const std::string elf = write_elf("hello.elf", hello(), 0x80001000);
    const cli_run r = run("'" + elf + "'");
    EXPECT_EQ(r.status, 1) << r.err; // halted before any hand-off
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_NE(r.err.find("board: stop: halt loop"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kernel not entered"), std::string::npos) << r.err;

    // Quiet drops the console text but must leave the exit status as it was.
    const cli_run quiet = run("--quiet '" + elf + "'");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 1);
}

// The table expects 0 when the kernel is reached or a requested stop is hit, 2 for a fault or the
// instruction limit, 3 for a file that does not exist and 64 for a bad command line. Status 1, a
// halt with no hand-off, is covered by the test above.
TEST_F(BoardCli, ExitStatusTellsHowTheRunEnded)
{
    // Loaded away from 0x80001000, so filling the kernel's address does not touch the code that
    // jumps there. Its hand-off count of 4 is two instructions from li, then jr and its delay
    // slot.
    const std::string kernel = write_elf("kernel.elf", to_kernel(), 0x82000000);
    const std::string hello_elf = write_elf("hello.elf", hello(), 0x80001000);
    const std::string stale_elf = write_elf("stale.elf", stale_jump(), 0x80001000);
    // Gives the kernel a first word on which it halts; the "kernel faults" row puts a different
    // word there. The trailing space lets the options that follow be appended directly.
    const std::string fill = "--fill 0x80001000:4:0x1000FFFF ";
    struct {
        const char* what;
        std::string args;
        int status;
        // Text that must occur somewhere in stderr, not the whole of it. For the stop addresses,
        // 0xffffffff80001008 is the sign extension of 0x80001008 and is reported in the short
        // form, while 0x180001008 has other upper bits and is refused.
        const char* in_err;
    } const cases[] = {
        {"hand-off, then the kernel halts", fill + kernel, 0,
         "board: hand-off to the kernel at 0x80001000 after 4 instructions"},
        {"stop at the hand-off", fill + "--stop-at-kernel " + kernel, 0,
         "board: stop: kernel entry"},
        {"boot arguments", fill + "--stop-at-kernel --a0 0x11 --a3 7 " + kernel, 0,
         "a0 00000011  a1 A1A1A1A1  a2 A2A2A2A2  a3 00000007"},
        {"stop address", "--stop-at 0x80001008 " + hello_elf, 0, "board: stop: stop address"},
        // As nm prints it for a MIPS32 image.
        {"sign-extended address", "--stop-at 0xffffffff80001008 " + hello_elf, 0,
         "board: stop: stop address 0x80001008"},
        {"value after '='", "--stop-at=0x80001008 " + hello_elf, 0,
         "board: stop: stop address 0x80001008"},
        {"'--' ends the options", "--stop-at 0x80001008 -- " + hello_elf, 0,
         "board: stop: stop address 0x80001008"},
        {"address beyond 32 bits", "--stop-at 0x180001008 " + hello_elf, 64,
         "does not fit in 32 bits"},
        {"kernel faults", "--fill 0x80001000:4:0x0000000C " + kernel, 2,
         "board: stop: fault at pc 0x80001000: syscall"},
        {"stale code", stale_elf, 2,
         "board: stop: fault at pc 0x80003000: stale instruction fetch at 0x80003000 (line "
         "0x80003000): the line is dirty in the data cache; missing Hit_Writeback_Inv_D"},
        {"instruction limit", "--max-instructions 3 " + hello_elf, 2,
         "board: stop: instruction limit"},
        {"missing file", "/nonexistent/k.elf", 3, "board: error: /nonexistent/k.elf: no such file"},
        {"unknown option", "--bogus " + kernel, 64, "unknown option --bogus"},
        {"bad number", "--ram lots " + kernel, 64, "--ram: bad number 'lots'"},
        {"no file", "--quiet", 64, "no FILE.elf given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cli_run r = run(c.args);
        // Both checks are EXPECTs, so a failing row does not keep the later ones from running.
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
}

} // namespace
