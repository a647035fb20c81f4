// The shared format cases on the emulated board: the console objects of the
// loader's own build run each case once per boot. The MIPS calling
// convention, its varargs and its char are the real ones here, so the bytes
// on the wire must still be the table's, and a case must end where the table
// says: back in the image, or in halt after the fatal stop.
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#include "board/board.h"
#include "tests/console/board/mailbox.h"
#include "tests/console/format_cases.h"
#include "tests/console/shown.h"

namespace {

using format_cases::format_case;

// The image as the Makefile names it, with BUILD at the build root.
const std::string build_root = KESTRIN_BUILD_ROOT;
const std::string format_image = build_root + "/target/tests/console/board/format_image.elf";

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Whether make holds the image and every object in it up to date with their
// sources, headers and rules ("make -q": 0 yes, 1 no, 2 it cannot tell).
// Running ctest alone after an edit would otherwise boot the last build's
// objects. The calling make's flags are dropped, so that a jobserver or a
// "make -n" above does not reach this question.
int image_status()
{
    const std::string command = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL " +
                                quoted(KESTRIN_GNU_MAKE) + " -q -C " + quoted(KESTRIN_SOURCE_DIR) +
                                " BUILD=" + quoted(build_root) + " " + quoted(format_image) +
                                " >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Far beyond the longest case (a few hundred characters, tens of
// instructions each); only a runaway image reaches it.
constexpr std::uint64_t instruction_limit = 20'000'000;

// After each character the line status shows "holding register empty"
// without "transmitter empty" for a while, so a store made on the wrong bit
// shows up as a store while busy.
constexpr std::uint32_t busy_reads = 3;
constexpr std::uint32_t holding_register_empty = 0x20;

struct boot_outcome {
    board::result run;
    format_mailbox::mailbox box;
};

std::uint32_t mailbox_word(const board::board& b, std::size_t offset)
{
    return b.read_word(format_mailbox::address + static_cast<std::uint32_t>(offset));
}

boot_outcome boot_case(std::uint32_t index)
{
    board::config cfg;
    cfg.max_instructions = instruction_limit;
    cfg.busy_reads = busy_reads;
    cfg.busy_status = holding_register_empty;
    board::board b(cfg);
    const board::load_status loaded = b.load_elf_file(format_image);
    if (!loaded.ok()) {
        ADD_FAILURE() << loaded.error;
        return {};
    }
    b.write_word(format_mailbox::address + offsetof(format_mailbox::mailbox, case_index), index);
    b.write_word(format_mailbox::address + offsetof(format_mailbox::mailbox, state),
                 format_mailbox::not_started);

    boot_outcome out{b.run(), {}};
    out.box = {
        mailbox_word(b, offsetof(format_mailbox::mailbox, case_index)),
        mailbox_word(b, offsetof(format_mailbox::mailbox, state)),
        mailbox_word(b, offsetof(format_mailbox::mailbox, result)),
        mailbox_word(b, offsetof(format_mailbox::mailbox, halt_address)),
        mailbox_word(b, offsetof(format_mailbox::mailbox, done_address)),
    };
    return out;
}

// The word that uart_putc must store for a byte: the byte sign-extended.
std::uint32_t widened(std::uint32_t stored)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(stored)));
}

TEST(FormatEngineOnBoard, PutsTheHostBytesOnTheWireAndStopsWhereTheCaseSays)
{
    const int status = image_status();
    ASSERT_EQ(status, 0) << (status == 1
                                 ? format_image + " is missing or older than its sources; "
                                                  "run make format-image (make test does)"
                                 : "make cannot tell whether " + format_image + " is up to date");
    std::uint32_t index = 0;
    for (const format_case& c : format_cases::cases) {
        SCOPED_TRACE(testing::Message() << "case " << index << ": \"" << shown(c.format) << "\"");
        const boot_outcome out = boot_case(index++);
        const board::result& r = out.run;

        EXPECT_EQ(r.console, std::string(c.wire.bytes, c.wire.length));
        if (r.stop != board::stop_kind::halt_loop) {
            ADD_FAILURE() << "the image did not end in a branch to itself: " << r.summary;
            continue;
        }
        if (c.halts) {
            // Stopped in halt, straight after the fatal message, never back.
            EXPECT_EQ(out.box.state, format_mailbox::printing);
            EXPECT_EQ(r.halt_address, out.box.halt_address);
        } else {
            EXPECT_EQ(out.box.state, format_mailbox::returned);
            EXPECT_EQ(out.box.result, 0u);
            EXPECT_EQ(r.halt_address, out.box.done_address);
        }

        EXPECT_EQ(r.uart.stores_while_busy, 0u);
        for (const board::uart_access& a : r.uart_log) {
            if (a.write) {
                EXPECT_EQ(a.value, widened(a.value)) << "store at pc 0x" << std::hex << a.pc;
            }
        }
    }
}

} // namespace
