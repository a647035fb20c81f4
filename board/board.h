// The emulated board: a MIPS32r2 little-endian 24Kc core with RAM at physical
// address 0, the MT7621 console UART, and a boot monitor that loads an ELF file
// and jumps to it. It records what a loader does to the hardware, so the tests
// and the kestrin-board tool can check a whole boot from outside.
//
// Memory addresses in this interface are the processor's kseg0/kseg1
// addresses (0x80000000..0xBFFFFFFF); both views reach the same RAM.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// General register numbers, for config::gpr and cpu_state::gpr.
namespace reg {
constexpr unsigned zero = 0, a0 = 4, a1 = 5, a2 = 6, a3 = 7, sp = 29, ra = 31;
} // namespace reg

// The UART window: physical 0x1E000C00, 16550 registers 4 bytes apart.
namespace uart {
constexpr std::uint32_t base = 0x1E000C00;
constexpr std::uint32_t thr = 0x00; // transmit holding register
constexpr std::uint32_t lsr = 0x14; // line status register
// Line status while the modelled transmitter is empty: bit 6 (transmitter
// empty) and bit 5 (holding register empty).
constexpr std::uint32_t lsr_idle = 0x60;
} // namespace uart

// The two hit-type cache operations that the loader uses (rt field of cache).
namespace cache_op {
constexpr std::uint32_t hit_writeback_inv_d = 0x15;
constexpr std::uint32_t hit_invalidate_i = 0x10;
} // namespace cache_op

constexpr std::uint32_t default_ram_mib = 64;
// RAM may grow up to the device window at physical 0x1E000000.
constexpr std::uint32_t max_ram_mib = 480;
constexpr std::uint32_t default_kernel_entry = 0x80001000;
// Distinct, recognisable boot-monitor arguments, so that a lost or swapped
// register shows at once.
constexpr std::array<std::uint32_t, 4> default_boot_args = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2,
                                                            0xA3A3A3A3};
// Status as the emulated core comes out of reset (BEV and ERL set).
constexpr std::uint32_t reset_status = 0x00400004;

// [begin, end) in kseg0/kseg1 addresses.
struct address_range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool contains(std::uint32_t a) const { return a >= begin && a < end; }
};

// Memory that the board fills with a repeated 32-bit word before the image is
// loaded (garbage in the loader's globals, a stack pattern for a high-water mark).
struct fill {
    std::uint32_t address = 0; // multiple of 4
    std::uint32_t length = 0;  // bytes, multiple of 4
    std::uint32_t pattern = 0;
};

// A named event: the first instruction executed inside range.
struct mark {
    std::string name;
    address_range range;
};

// Memory that no store may reach once the watch is armed, such as a loader's
// own code and data after its start-up copy. Each store into it is recorded as
// a stray write. The range is given in kseg0 or kseg1; the other view of the
// same RAM is watched as well. Without watches the board hooks no store.
struct write_watch {
    std::string name;
    address_range range;
    // Armed at the first instruction executed here, so that stores before it
    // (a start-up copy into the range) are allowed; armed from the start when
    // absent.
    std::optional<std::uint32_t> armed_at;
};

struct stray_write {
    std::string watch; // the watch's name
    std::uint32_t pc = 0;
    std::uint32_t address = 0; // as the store addressed it
    std::uint32_t width = 0;   // bytes
    std::uint32_t value = 0;
    std::uint64_t instruction = 0; // index of the storing instruction
};

struct cpu_state {
    std::uint32_t pc = 0;
    std::array<std::uint32_t, 32> gpr{};
    std::uint32_t status = 0;

    std::uint32_t a(unsigned n) const { return gpr[reg::a0 + n]; }
    std::uint32_t sp() const { return gpr[reg::sp]; }
    std::uint32_t ra() const { return gpr[reg::ra]; }
};

struct handoff {
    std::uint64_t instructions = 0; // executed before the kernel's first instruction
    cpu_state cpu;                  // as the kernel's first instruction sees it
};

struct config {
    std::uint32_t ram_mib = default_ram_mib;
    // General registers at the start; a0..a3 are the boot monitor's arguments.
    std::array<std::uint32_t, 32> gpr = initial_gprs();
    // Coprocessor-0 Status at the start; the reset value when absent.
    std::optional<std::uint32_t> status;
    // Start the image here instead of at its entry: the segment is copied here
    // as well (as a boot monitor that loads at another address would).
    std::optional<std::uint32_t> start;
    // Arriving here, other than as the run's first instruction, is the jump to
    // the kernel.
    std::uint32_t kernel_entry = default_kernel_entry;
    // Stop at the hand-off instead of running the kernel.
    bool stop_at_kernel = false;
    // Stop when execution arrives at this address (before executing it).
    std::optional<std::uint32_t> stop_at;
    // Stop before the instruction that would exceed this count; 0: no limit.
    std::uint64_t max_instructions = 0;
    // After each character the transmitter reads busy for this many status reads.
    std::uint32_t busy_reads = 0;
    // Line status while busy: 0, or 0x20 to show "holding register empty"
    // without "transmitter empty".
    std::uint32_t busy_status = 0;
    std::vector<fill> fills;
    std::vector<mark> marks;
    std::vector<write_watch> write_watches;
    // Instructions executed with pc inside each range are counted.
    std::vector<address_range> count_ranges;
    // Each console byte as it leaves the UART (the CLI echoes them).
    std::function<void(char)> console_sink;
    // Called at the hand-off, before the kernel's first instruction runs.
    std::function<void(const handoff&)> on_kernel_entry;
    // The UART and coprocessor-0 logs keep at most this many entries each;
    // the counters stay exact beyond it.
    std::size_t log_limit = std::size_t{1} << 20;

    static std::array<std::uint32_t, 32> initial_gprs()
    {
        std::array<std::uint32_t, 32> r{};
        for (unsigned i = 0; i < 4; ++i) {
            r[reg::a0 + i] = default_boot_args[i];
        }
        return r;
    }
};

enum class stop_kind {
    kernel_entry,      // the hand-off, with config::stop_at_kernel
    halt_loop,         // a branch to itself
    stop_address,      // config::stop_at reached
    fault,             // exception, unmapped access, or emulator error
    bad_uart_access,   // any UART access but a 32-bit THR store or LSR load
    instruction_limit, // config::max_instructions reached
    load_error,        // the ELF file was refused; nothing ran
};

std::string_view to_string(stop_kind kind);

struct uart_access {
    bool write = false;
    std::uint32_t offset = 0; // from the UART window's base
    std::uint32_t width = 0;  // bytes
    std::uint32_t value = 0;  // stored, or returned by the board
    std::uint32_t pc = 0;
    std::uint64_t instruction = 0; // index of the accessing instruction
};

struct uart_stats {
    std::uint64_t status_reads = 0;
    std::uint64_t busy_status_reads = 0;
    std::uint64_t stores = 0;
    // Stores made while the modelled transmitter was still busy.
    std::uint64_t stores_while_busy = 0;
};

struct cache_op_stats {
    std::uint64_t count = 0;
    std::uint32_t first_address = 0; // effective address of the first one
    std::uint32_t last_address = 0;
};

// A run of Hit_Writeback_Inv_D + Hit_Invalidate_I pairs on the same address,
// each pair 32 bytes above the one before.
struct cache_walk {
    std::uint32_t first_line = 0;
    std::uint32_t last_line = 0;
    std::uint64_t lines = 0;
    std::uint64_t first_instruction = 0;
    std::uint64_t last_instruction = 0;
};

// What the board's cache model found wrong: code or data that real caches
// would have served stale.
enum class cache_problem {
    fetch_not_written_back,     // fetch from a line dirty in the data cache
    fetch_not_invalidated,      // fetch from a line written since its last Hit_Invalidate_I
    fetch_before_barrier,       // fetch from a line written, then invalidated, with no jr.hb,
                                // jalr.hb or eret since
    uncached_load_of_dirty_line // load through kseg1 of a line dirty in the data cache
};

struct cache_fault {
    cache_problem problem = cache_problem::fetch_not_written_back;
    std::uint32_t pc = 0;
    std::uint32_t address = 0; // fetched or loaded
    std::uint32_t line = 0;    // its 32-byte line, in the same view
};

// The model of a write-back data cache and an instruction cache that is not
// coherent with it. Its first fault stops the run.
struct coherence_record {
    std::optional<cache_fault> fault;
    std::uint64_t hazard_barriers = 0; // jr.hb, jalr.hb and eret
    // Cache instructions whose effect the model does not follow (such as
    // Hit_Invalidate_D or Index_Store_Tag); it judges as if they had none.
    std::uint64_t unfollowed = 0;
    std::uint32_t first_unfollowed_op = 0;
};

struct cache_record {
    std::uint64_t total = 0;
    std::array<cache_op_stats, 32> by_op{}; // indexed by operation code
    std::vector<cache_walk> walks;
    // Every cache instruction was 0x15 or 0x10, and they strictly alternated:
    // each 0x10 on the address of the 0x15 right before it, no 0x15 left unpaired.
    bool strictly_paired = true;
};

// A write to coprocessor 0 or another control instruction, in program order.
enum class control_kind { mtc0, ehb, sync, di, ei, cop0_op };

struct control_event {
    control_kind kind = control_kind::mtc0;
    std::uint32_t reg = 0;   // mtc0: rd
    std::uint32_t sel = 0;   // mtc0: select
    std::uint32_t value = 0; // mtc0: rt's value; cop0_op: the instruction word
    std::uint32_t pc = 0;
    std::uint64_t instruction = 0; // index of the instruction
};

struct mark_hit {
    std::string name;
    address_range range;
    // Instructions executed before the first one inside range; none if never reached.
    std::optional<std::uint64_t> instruction;
    std::uint32_t pc = 0;
};

struct range_count {
    address_range range;
    std::uint64_t instructions = 0;
};

struct fault_info {
    std::string cause;
    std::optional<std::uint32_t> address; // the faulting data or fetch address, when known
};

struct bad_access {
    bool write = false;
    std::uint32_t address = 0; // physical
    std::uint32_t width = 0;
    std::uint32_t value = 0;
};

struct result {
    stop_kind stop = stop_kind::fault;
    std::string summary; // one line
    // Instructions executed, each counted once as it starts, delay slots
    // included; the instruction the board stops in front of is not counted,
    // one that faults is.
    std::uint64_t instructions = 0;
    cpu_state cpu; // at the stop; pc is the stopping (or faulting) instruction
    std::optional<handoff> kernel;
    std::optional<std::uint32_t> halt_address;
    std::optional<fault_info> fault;
    std::optional<bad_access> bad_uart;

    std::string console;
    std::vector<uart_access> uart_log;
    uart_stats uart;
    cache_record cache;
    coherence_record coherence;
    std::uint64_t syncs = 0;
    std::uint64_t ehbs = 0;
    std::uint64_t mtc0s = 0;
    std::vector<control_event> control;
    std::uint64_t dropped_log_entries = 0;
    std::vector<mark_hit> marks;
    std::vector<range_count> ranges;
    // The first stray writes, up to config::log_limit; the count stays exact.
    std::vector<stray_write> stray_writes;
    std::uint64_t stray_write_count = 0;

    bool kernel_entered() const { return kernel.has_value(); }
    // The mtc0 writes made before the given instruction index, in order.
    std::vector<control_event> mtc0_before(std::uint64_t instruction) const;
    const mark_hit* find_mark(std::string_view name) const;
};

// Why an ELF file was refused: one line naming the file; empty when accepted.
struct load_status {
    std::string error;
    bool ok() const { return error.empty(); }
};

class board {
  public:
    explicit board(config cfg); // throws std::invalid_argument for a bad config
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // The boot monitor's part: check the ELF file, put its segment at p_vaddr
    // (and at config::start when set) and remember where to start.
    load_status load_elf_file(const std::string& path);
    load_status load_elf(std::span<const std::uint8_t> file, std::string_view name);
    // For raw code written with write_memory instead of an ELF file.
    void set_entry(std::uint32_t pc);

    // Memory before or after the run. Out-of-RAM addresses throw std::out_of_range.
    void write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void write_word(std::uint32_t address, std::uint32_t word);
    void fill_words(std::uint32_t address, std::uint32_t length, std::uint32_t pattern);
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::uint32_t length) const;
    // The same bytes without a copy (a whole unpacked kernel is megabytes);
    // valid while the board lives.
    std::span<const std::uint8_t> view_memory(std::uint32_t address, std::uint32_t length) const;
    std::uint32_t read_word(std::uint32_t address) const;
    // The lowest word of [address, address + length) that no longer holds
    // pattern: how deep a downward stack went.
    std::optional<std::uint32_t> lowest_changed_word(std::uint32_t address, std::uint32_t length,
                                                     std::uint32_t pattern) const;
    // After the run: the 32-byte lines of [address, address + length) that
    // instruction fetch would not see as the core wrote them (dirty in the
    // data cache, or written back since their last Hit_Invalidate_I), in the
    // view of address.
    std::vector<std::uint32_t> incoherent_lines(std::uint32_t address, std::uint32_t length) const;

    // Runs once, from the entry (or config::start) until a stop.
    result run();

    // The emulator and its hooks; defined in board.cpp only, so this header
    // needs no emulator headers.
    struct machine;

  private:
    std::unique_ptr<machine> m_;
};

// Loads path and runs it: the whole boot in one call. A refused file gives a
// result with stop_kind::load_error and the reason in summary.
result boot(const config& cfg, const std::string& path);

// The stop report of the CLI, lines starting with "board: ". verbose adds the
// coprocessor-0 log; with_handoff repeats the hand-off (the CLI prints it live).
std::string format_report(const result& r, bool verbose, bool with_handoff = true);
// The hand-off lines alone.
std::string format_handoff(const handoff& h);
// The cache model's verdict, or its fault, as one line without the prefix.
std::string describe(const coherence_record& c);

} // namespace board
