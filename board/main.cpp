// kestrin-board: boots an ELF file on the emulated board. The console text
// goes to stdout as it leaves the UART; the board's own report goes to stderr,
// every line starting with "board: ".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.h"

namespace {

// Exit statuses.
constexpr int exit_ok = 0;         // halt loop after the hand-off, or the stop asked for
constexpr int exit_halted = 1;     // halt loop before the hand-off: the loader stopped itself
constexpr int exit_failed = 2;     // fault, bad UART access, instruction limit
constexpr int exit_load_error = 3; // the ELF file was refused
constexpr int exit_usage = 64;

constexpr const char* usage_text = R"(usage: kestrin-board [options] FILE.elf

Boots FILE.elf on the emulated board: a little-endian MIPS32r2 24Kc core, RAM
at physical 0 (kseg0 0x80000000, kseg1 0xA0000000) and the MT7621 console UART
at physical 0x1E000C00. Like the boot monitor, it loads the file's one loadable
segment at its address, sets a0..a3 and jumps to the entry point. Console text
goes to stdout as it is sent; the board's report goes to stderr ("board: ").

The run ends in one of: a halt loop (a branch to itself), the hand-off to the
kernel (with --stop-at-kernel), a --stop-at address, a fault, a bad UART access
or the instruction limit. Without --stop-at-kernel the hand-off is reported
and the kernel runs on.

options:
  --ram MIB              RAM size in MiB (default 64, at most 480)
  --a0 .. --a3 VALUE     boot arguments (default 0xA0A0A0A0 .. 0xA3A3A3A3)
  --sp VALUE             stack pointer at the start (default 0)
  --status VALUE         coprocessor-0 Status at the start (default: reset value 0x00400004)
  --start ADDR           also copy the segment to ADDR and start it there
  --kernel-entry ADDR    the kernel's entry address (default 0x80001000)
  --stop-at-kernel       stop at the hand-off instead of running the kernel
  --stop-at ADDR         stop when execution arrives at ADDR
  --max-instructions N   stop after N instructions (default 0: no limit)
  --busy-reads N         transmitter busy for N status reads after each character (default 0)
  --busy-status VALUE    line status while busy (default 0; 0x20 shows only bit 5)
  --fill ADDR:LEN:WORD   fill LEN bytes at ADDR with WORD before loading (repeatable)
  --mark NAME=ADDR       report when execution first reaches ADDR (repeatable)
  --count BEGIN:END      count instructions executed in [BEGIN, END) (repeatable)
  --watch NAME=BEGIN:END[@ARM]
                         report every store into [BEGIN, END) (either view of the
                         RAM), once execution has reached ARM (repeatable)
  --quiet                do not echo the console
  --verbose              list every coprocessor-0 write, ehb and sync in the report
  --help                 show this text

Numbers are decimal or 0x-prefixed hexadecimal. A value follows its option
as the next argument or after '=' (--ram=128); '--' ends the options.

exit status: 0 halt loop after the hand-off, hand-off with --stop-at-kernel, or
--stop-at reached; 1 halt loop before the hand-off; 2 fault, bad UART access,
instruction limit or a stray write into watched memory; 3 the ELF file was
refused; 64 usage error.
)";

// Thrown by parse and its helpers and caught in main around parse alone. It does not derive from
// std::exception, so the handler around the run would not catch it.
struct usage_error {
    std::string message;
};

// Reads the whole text as one number no larger than max, or throws. Hexadecimal needs the 0x
// prefix and a leading zero does not mean octal: "010" is ten. A bare "0x" is too short to count
// as a prefix, so it is read as decimal and refused at the x.
std::uint64_t parse_number(std::string_view text, std::uint64_t max, std::string_view option)
{
    const std::string s(text);
    const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = s.c_str() + (is_hex ? 2 : 0);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, is_hex ? 16 : 10);
    // The first character is tested for a minus because strtoull accepts one and wraps: "-1" would
    // come back as the largest 64-bit value. The end test refuses trailing characters such as the
    // k in "64k".
    if (*digits == '\0' || *digits == '-' || *end != '\0' || errno != 0 || v > max) {
        throw usage_error{std::string(option) + ": bad number '" + s + "'"};
    }
    return v;
}

// Takes the full 64-bit range first so that a sign-extended address gets through:
// 0xFFFFFFFF80001000 becomes 0x80001000. 0x180001000 is refused, and so is 0xFFFFFFFF00001000,
// whose bit 31 is clear.
std::uint32_t parse_word(std::string_view text, std::string_view option)
{
    const std::uint64_t v = parse_number(text, UINT64_MAX, option);
    // MIPS tools (nm, objdump) print kseg addresses sign-extended to 64 bits.
    const bool sign_extended = (v >> 32) == 0xFFFFFFFF && (v & 0x80000000) != 0;
    if (v > 0xFFFFFFFF && !sign_extended) {
        throw usage_error{std::string(option) + ": '" + std::string(text) +
                          "' does not fit in 32 bits"};
    }
    return static_cast<std::uint32_t>(v);
}

// Splits "a:b" at the first separator.
std::pair<std::string_view, std::string_view> split(std::string_view s, char sep,
                                                    std::string_view option)
{
    const auto at = s.find(sep);
    if (at == std::string_view::npos) {
        throw usage_error{std::string(option) + ": expected '" + std::string(1, sep) + "' in '" +
                          std::string(s) + "'"};
    }
    // Both halves are views into the caller's text, here an argv string, and either may be empty.
    // Later separators stay in the second half, so "a:b:c" gives "a" and "b:c", and a second call
    // takes that apart.
    return {s.substr(0, at), s.substr(at + 1)};
}

struct options {
    board::config cfg;
    std::string file;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
};

// The long options' codes, above every character getopt_long can return.
enum option_code : int {
    opt_ram = 256,
    // The codes for a0 to a3 must stay consecutive and in this order: parse works out the register
    // number from the distance to opt_a0.
    opt_a0,
    opt_a1,
    opt_a2,
    opt_a3,
    opt_sp,
    opt_status,
    opt_start,
    opt_kernel_entry,
    opt_stop_at_kernel,
    opt_stop_at,
    opt_max_instructions,
    opt_busy_reads,
    opt_busy_status,
    opt_fill,
    opt_mark,
    opt_count,
    opt_watch,
    opt_quiet,
    opt_verbose,
    opt_help
};

// Each flag pointer is null, which makes getopt_long return the code in the last column. The
// all-zero entry ends the table for getopt_long, and option_name skips it by its null name.
const struct option long_options[] = {
    {"ram", required_argument, nullptr, opt_ram},
    {"a0", required_argument, nullptr, opt_a0},
    {"a1", required_argument, nullptr, opt_a1},
    {"a2", required_argument, nullptr, opt_a2},
    {"a3", required_argument, nullptr, opt_a3},
    {"sp", required_argument, nullptr, opt_sp},
    {"status", required_argument, nullptr, opt_status},
    {"start", required_argument, nullptr, opt_start},
    {"kernel-entry", required_argument, nullptr, opt_kernel_entry},
    {"stop-at-kernel", no_argument, nullptr, opt_stop_at_kernel},
    {"stop-at", required_argument, nullptr, opt_stop_at},
    {"max-instructions", required_argument, nullptr, opt_max_instructions},
    {"busy-reads", required_argument, nullptr, opt_busy_reads},
    {"busy-status", required_argument, nullptr, opt_busy_status},
    {"fill", required_argument, nullptr, opt_fill},
    {"mark", required_argument, nullptr, opt_mark},
    {"count", required_argument, nullptr, opt_count},
    {"watch", required_argument, nullptr, opt_watch},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"help", no_argument, nullptr, opt_help},
    {nullptr, 0, nullptr, 0},
};

// "--name" of an option code, for messages.
std::string option_name(int code)
{
    for (const struct option& o : long_options) {
        if (o.name != nullptr && o.val == code) {
            return std::string("--") + o.name;
        }
    }
    // Reached for a code that is not in the table, such as the short option 'h'.
    return "-h";
}

// Turns the arguments into options or throws usage_error. Ranges and addresses are only checked as
// numbers here; whether they make sense for the board is not tested. Repeatable options append in
// command-line order, while for the others the last value given wins.
options parse(int argc, char** argv)
{
    options o;
    opterr = 0; // the messages are ours
    optind = 1;
    for (;;) {
        // The leading colon in ":h" makes a missing value come back as ':' instead of '?', so the
        // two mistakes get different messages.
        const int code = getopt_long(argc, argv, ":h", long_options, nullptr);
        if (code == -1) {
            break;
        }
        const std::string opt = option_name(code);
        // optarg is null for an option that takes no value, and a string_view must not be built
        // from a null pointer.
        const std::string_view value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'h':
        case opt_help:
            // The loop carries on after a request for help, so a bad option further along is still
            // a usage error.
            o.help = true;
            break;
        case opt_ram:
            o.cfg.ram_mib =
                static_cast<std::uint32_t>(parse_number(value, board::max_ram_mib, opt));
            break;
        case opt_a0:
        case opt_a1:
        case opt_a2:
        case opt_a3:
            // For --a2 the difference is 2, which selects the register two after a0.
            o.cfg.gpr[board::reg::a0 + static_cast<unsigned>(code - opt_a0)] =
                parse_word(value, opt);
            break;
        case opt_sp:
            o.cfg.gpr[board::reg::sp] = parse_word(value, opt);
            break;
        case opt_status:
            o.cfg.status = parse_word(value, opt);
            break;
        case opt_start:
            o.cfg.start = parse_word(value, opt);
            break;
        case opt_kernel_entry:
            o.cfg.kernel_entry = parse_word(value, opt);
            break;
        case opt_stop_at_kernel:
            o.cfg.stop_at_kernel = true;
            break;
        case opt_stop_at:
            o.cfg.stop_at = parse_word(value, opt);
            break;
        case opt_max_instructions:
            o.cfg.max_instructions = parse_number(value, UINT64_MAX, opt);
            break;
        case opt_busy_reads:
            o.cfg.busy_reads = parse_word(value, opt);
            break;
        case opt_busy_status:
            o.cfg.busy_status = parse_word(value, opt);
            break;
        case opt_fill: {
            // Two splits take ADDR:LEN:WORD apart: 0x80100000:4096:0 gives the address first, then
            // "4096:0" gives length and word. A fourth field would stay attached to the word and
            // be refused as a bad number.
            const auto [address, rest] = split(value, ':', opt);
            const auto [length, word] = split(rest, ':', opt);
            o.cfg.fills.push_back(board::fill{parse_word(address, opt), parse_word(length, opt),
                                              parse_word(word, opt)});
            break;
        }
        case opt_mark: {
            const auto [name, address] = split(value, '=', opt);
            const std::uint32_t a = parse_word(address, opt);
            // A mark is a range of exactly one instruction: address 0x80001000 becomes 0x80001000
            // to 0x80001004, end excluded.
            o.cfg.marks.push_back(board::mark{std::string(name), {a, a + 4}});
            break;
        }
        case opt_watch: {
            const auto [name, range] = split(value, '=', opt);
            const auto [begin, rest] = split(range, ':', opt);
            const auto at = rest.find('@');
            // Without an '@' the position is npos, so substr takes all of the rest as the end
            // address and armed_at stays empty. With "0x80002100@0x80001000" the end is 0x80002100
            // and the part after the '@' is parsed below.
            board::write_watch w{std::string(name),
                                 {parse_word(begin, opt), parse_word(rest.substr(0, at), opt)},
                                 std::nullopt};
            if (at != std::string_view::npos) {
                w.armed_at = parse_word(rest.substr(at + 1), opt);
            }
            o.cfg.write_watches.push_back(w);
            break;
        }
        case opt_count: {
            const auto [begin, end] = split(value, ':', opt);
            o.cfg.count_ranges.push_back({parse_word(begin, opt), parse_word(end, opt)});
            break;
        }
        case opt_quiet:
            o.quiet = true;
            break;
        case opt_verbose:
            o.verbose = true;
            break;
        case ':':
            // For a missing value, optopt holds the code of the option concerned, which
            // option_name turns back into its long name.
            throw usage_error{option_name(optopt) + ": needs a value"};
        default:
            throw usage_error{"unknown option " + std::string(argv[optind - 1])};
        }
    }
    // Once the options are used up, optind is the index of the first remaining argument, so the
    // difference is the number of files given.
    if (argc - optind > 1) {
        throw usage_error{"more than one FILE.elf given"};
    }
    if (optind < argc) {
        o.file = argv[optind];
    }
    if (o.file.empty() && !o.help) {
        throw usage_error{"no FILE.elf given"};
    }
    return o;
}

// Maps the result to the process's exit status. Stray writes are tested first because they outrank
// the way the run ended: a halt loop after the hand-off gives 0, but 2 if a watched range was
// written.
int exit_status(const board::result& r)
{
    if (r.stray_write_count != 0) {
        return exit_failed;
    }
    switch (r.stop) {
    case board::stop_kind::kernel_entry:
    case board::stop_kind::stop_address:
        return exit_ok;
    case board::stop_kind::halt_loop:
        // The same stop means success or failure depending on whether the kernel had been entered
        // by then.
        return r.kernel_entered() ? exit_ok : exit_halted;
    case board::stop_kind::load_error:
        return exit_load_error;
    case board::stop_kind::fault:
    case board::stop_kind::bad_uart_access:
    case board::stop_kind::instruction_limit:
        return exit_failed;
    }
    // The switch has no default, so a compiler can warn when a new stop kind is not handled. This
    // return covers a value outside the enumeration.
    return exit_failed;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    try {
        o = parse(argc, argv);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "kestrin-board: %s\n(kestrin-board --help shows the options)\n",
                     e.message.c_str());
        return exit_usage;
    }
    if (o.help) {
        std::fputs(usage_text, stdout);
        return exit_ok;
    }

    // Each character reaches the terminal as the UART sends it: a progress
    // message without a line feed shows while the work behind it runs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The last console character sent. It starts as a line feed so that a report with no console
    // text before it, as with --quiet, does not begin with an empty line.
    char last = '\n';
    if (!o.quiet) {
        o.cfg.console_sink = [&last](char c) {
            std::fputc(c, stdout);
            last = c;
        };
    }
    // The report starts on a line of its own even when the console text did not.
    auto report = [&](const std::string& text) {
        if (last != '\n' && last != '\r') {
            // The extra line feed goes to stderr, so stdout carries nothing but the console's own
            // text. Resetting last keeps a second report from adding another one.
            std::fputc('\n', stderr);
            last = '\n';
        }
        std::fputs(text.c_str(), stderr);
    };
    // The hand-off shows where it happens, before the kernel's own text.
    if (!o.cfg.stop_at_kernel) {
        // This callback and the console sink hold references to locals of main, so they are valid
        // only while main runs; boot is called below within that time.
        o.cfg.on_kernel_entry = [&](const board::handoff& h) { report(board::format_handoff(h)); };
    }

    try {
        const board::result r = board::boot(o.cfg, o.file);
        report(board::format_report(r, o.verbose, false));
        return exit_status(r);
    } catch (const std::exception& e) {
        // Exceptions from the run end with the usage status, whereas a load_error stop comes back
        // as a result and gives 3. The text is printed unchanged; the board's memory functions
        // already start theirs with "board: ".
        std::fprintf(stderr, "%s\n", e.what());
        return exit_usage;
    }
}
