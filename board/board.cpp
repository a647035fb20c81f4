// The board itself: a Unicorn MIPS32r2 24Kc core, RAM in a host buffer at
// physical 0, the UART as a memory-mapped device, and the per-instruction hook
// that counts instructions, records control instructions and finds the stops.
//
// The processor translates kseg0 and kseg1 addresses itself (physical =
// address & 0x1FFFFFFF), so RAM and the UART are mapped once, at their
// physical addresses, and both views reach them.
#include "board/board.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include "board/cache_model.h"
#include "board/elf.h"
#include "board/mips.h"

// RAM is one array of 32-bit words shared by the engine, opened little-endian, and by this code,
// which reads ram[p >> 2] as an instruction and also copies raw bytes in and out. On a big-endian
// host those words would come out byte-swapped, so the build stops here instead.
static_assert(std::endian::native == std::endian::little,
              "guest words are read straight from the host buffer");

namespace board {
namespace {

constexpr std::uint32_t mib = 1u << 20;
constexpr std::uint32_t kseg_mask = 0x1FFFFFFF;
// A file the boot monitor reads: its one segment must fit in RAM (at most
// 480 MiB), so anything this large is refused unread.
constexpr std::uint64_t max_file_bytes = std::uint64_t{512} << 20;
constexpr std::uint32_t kseg0_base = 0x80000000;
constexpr std::uint32_t kseg1_base = 0xA0000000;
// The MT7621's device window holds the UART; Unicorn maps devices by page.
constexpr std::uint32_t device_page = 0x1E000000;
constexpr std::uint32_t device_page_size = 0x1000;
constexpr std::uint32_t uart_in_page = uart::base - device_page;
// Walks of cache operations step by the loader's line size.
constexpr std::uint32_t cache_line = 32;
// No instruction lives at an odd address: a watch set to this never fires.
constexpr std::uint32_t never = 1;
// Emulation runs until a hook stops it; this "until" address can never be a pc.
constexpr std::uint64_t no_until = 0xFFFFFFFF;

// The top two bits are 10 for 0x80000000 to 0xBFFFFFFF, which is kseg0 and kseg1 together:
// 0xA0000000 >> 30 is 2, while 0x7FFFFFFF gives 1 and 0xC0000000 gives 3. Telling the two views
// apart takes one more bit, hence the shifts by 29 elsewhere (4 for kseg0, 5 for kseg1).
bool in_kseg01(std::uint32_t a)
{
    return (a >> 30) == 2;
}

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The processor's exception codes as the emulator's interrupt hook reports
// them (its own numbering, not the Cause register's ExcCode).
namespace exception {
constexpr std::uint32_t adel = 12, ades = 13, syscall = 17, breakpoint = 18;
constexpr std::uint32_t cop_unusable = 19, reserved = 20, overflow = 21, trap = 22;
constexpr std::uint32_t tlb_load = 26, tlb_store = 27;
} // namespace exception

std::string exception_name(std::uint32_t intno)
{
    switch (intno) {
    case exception::adel:
        return "address error on load or fetch (AdEL)";
    case exception::ades:
        return "address error on store (AdES)";
    case exception::syscall:
        return "syscall exception";
    case exception::breakpoint:
        return "break exception";
    case exception::cop_unusable:
        return "coprocessor unusable (CpU)";
    case exception::reserved:
        return "reserved instruction (RI)";
    case exception::overflow:
        return "integer overflow (Ov)";
    case exception::trap:
        return "trap (Tr)";
    case exception::tlb_load:
        return "TLB miss on load or fetch (TLBL)";
    case exception::tlb_store:
        return "TLB miss on store (TLBS)";
    default:
        return "processor exception " + std::to_string(intno);
    }
}

// The exceptions for which on_exception looks for an address to report. Each can come from a data
// access or from an instruction fetch, and the code alone does not say which.
constexpr bool is_address_exception(std::uint32_t intno)
{
    return intno == exception::adel || intno == exception::ades || intno == exception::tlb_load ||
           intno == exception::tlb_store;
}

// Gives null for an offset that is not one of the eight word-spaced registers, such as 0x02 or
// 0x20; bad_uart turns that into "no UART register".
const char* uart_register_name(std::uint32_t offset)
{
    switch (offset) {
    case 0x00:
        return "RBR/THR";
    case 0x04:
        return "IER";
    case 0x08:
        return "IIR/FCR";
    case 0x0C:
        return "LCR";
    case 0x10:
        return "MCR";
    case 0x14:
        return "LSR";
    case 0x18:
        return "MSR";
    case 0x1C:
        return "SCR";
    default:
        return nullptr;
    }
}

} // namespace

// Everything the hooks share. Unicorn holds the address of this object and of elements of its hook
// vectors as user pointers, so it must not be copied or moved once constructed; board keeps it
// behind a unique_ptr for that. The constructor maps memory and installs the hooks, board::run
// seeds the watches and starts the engine, and the hooks fill res until one of them calls stop.
struct board::machine {
    config cfg;
    uc_engine* uc = nullptr;
    std::vector<std::uint32_t> ram;
    std::uint32_t ram_bytes = 0;
    std::uint32_t entry = 0;
    bool has_entry = false;
    bool ran = false;

    // Hot state of the per-instruction hook.
    std::uint64_t count = 0; // instructions started so far
    // The largest value stands for no limit: run replaces it only when max_instructions is not 0,
    // so the hook can compare count with limit without a separate flag.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t pc = 0; // the instruction being executed
    std::uint32_t kernel_watch = never;
    std::uint32_t stop_watch = never;
    bool stopping = false;
    // The last branch to itself seen, to tell a loop that has closed.
    std::uint32_t self_branch_pc = never;
    std::uint64_t self_branch_index = 0;

    // UART model: status reads left before the transmitter is empty again.
    std::uint32_t busy_left = 0;

    // Cache pairing: a Hit_Writeback_Inv_D waiting for its Hit_Invalidate_I.
    bool wb_pending = false;
    // The address and instruction index of the pending writeback, meaningful only while wb_pending
    // is set. The index becomes the start of a new walk once the matching invalidate arrives.
    std::uint32_t wb_address = 0;
    std::uint64_t wb_index = 0;
    // Set while the last element of res.cache.walks may still grow. It must be false when there is
    // no walk yet, because record_cache calls walks.back() on the strength of it.
    bool walk_open = false;

    cache_model caches;

    // The user pointer of a mark or range hook: index selects the entry of res.marks or res.ranges
    // to update. handle stays 0 for an empty range, which gets no hook.
    struct counted_hook {
        machine* m = nullptr;
        std::size_t index = 0;
        uc_hook handle = 0;
    };
    std::vector<counted_hook> mark_hooks;
    std::vector<counted_hook> range_hooks;

    // One per write watch; its two store hooks (one per view) and its arming
    // hook all point here.
    struct watch_hook {
        machine* m = nullptr;
        std::size_t index = 0;
        std::uint32_t begin = 0, end = 0; // physical
        bool armed = false;
        uc_hook arm_handle = 0;
    };
    std::vector<watch_hook> watch_hooks;

    result res;
    std::uint32_t stop_pc = 0;

    explicit machine(config c);
    ~machine()
    {
        // The destructor body runs before the members are destroyed, so the engine is closed while
        // the RAM buffer mapped into it still exists.
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(ram.data()); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(ram.data()); }

    // Physical offset of [a, a + length) in RAM, or throws.
    std::uint32_t physical(std::uint32_t a, std::uint32_t length) const
    {
        // The start is compared with ram_bytes first so that the subtraction cannot wrap, and the
        // length is compared with what remains because a + length could overflow. With 64 MiB
        // (0x04000000), address 0x83FFFFFC leaves 4 bytes: length 4 passes and length 8 throws. An
        // empty range exactly at the end of RAM is accepted.
        if (!in_kseg01(a) || (a & kseg_mask) > ram_bytes || ram_bytes - (a & kseg_mask) < length) {
            throw std::out_of_range("board: " + hex(a) + " + " + std::to_string(length) +
                                    " bytes is not in RAM");
        }
        return a & kseg_mask;
    }

    // The same test as physical without the exception, for load_elf, which reports a bad image as
    // an error text and not by throwing.
    bool fits(std::uint32_t a, std::uint32_t length) const
    {
        return in_kseg01(a) && (a & kseg_mask) <= ram_bytes &&
               ram_bytes - (a & kseg_mask) >= length;
    }

    // The instruction word at pc: straight from the buffer for kseg0/kseg1.
    std::uint32_t fetch(std::uint32_t at)
    {
        if (in_kseg01(at)) [[likely]] {
            const std::uint32_t p = at & kseg_mask;
            // Past the end of RAM the answer is 0, which decodes as a nop, so callers that inspect
            // a neighbouring word, such as the one before or after a branch, need no bounds check
            // of their own.
            return p < ram_bytes ? ram[p >> 2] : 0;
        }
        std::uint32_t w = 0;
        uc_mem_read(uc, at, &w, sizeof w);
        return w;
    }

    std::uint32_t gpr(std::uint32_t n)
    {
        std::uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_0 + static_cast<int>(n), &v);
        return v;
    }

    // The address is passed in because pc still names the previous instruction when the board
    // stops in front of one. The 32 general registers are read in one batch call, each straight
    // into its slot of s.gpr.
    cpu_state snapshot(std::uint32_t at)
    {
        cpu_state s;
        s.pc = at;
        int ids[32];
        void* ptrs[32];
        for (int i = 0; i < 32; ++i) {
            ids[i] = UC_MIPS_REG_0 + i;
            ptrs[i] = &s.gpr[static_cast<std::size_t>(i)];
        }
        uc_reg_read_batch(uc, ids, ptrs, 32);
        uc_reg_read(uc, UC_MIPS_REG_CP0_STATUS, &s.status);
        return s;
    }

    // The first stop wins; later ones (a fault after a bad access) are noise.
    void stop(stop_kind kind, std::uint32_t at, std::string summary)
    {
        // uc_emu_stop is a request, and other hooks can still run for the same instruction before
        // the engine returns. This flag is also what the mark, range and store-watch hooks test so
        // that they do not record an instruction that will not run.
        if (stopping) {
            return;
        }
        stopping = true;
        res.stop = kind;
        res.summary = std::move(summary);
        stop_pc = at;
        uc_emu_stop(uc);
    }

    void fault(std::uint32_t at, std::string cause, std::optional<std::uint32_t> address)
    {
        std::string line = "fault at pc " + hex(at) + ": " + cause;
        if (address) {
            line += " at " + hex(*address);
        }
        res.fault = fault_info{cause, address};
        stop(stop_kind::fault, at, line);
    }

    void log_control(control_kind kind, std::uint32_t at, std::uint32_t reg, std::uint32_t sel,
                     std::uint32_t value)
    {
        // The log is bounded but the totals are not: a full log only raises dropped_log_entries,
        // which the control, UART and stray-write logs share. The index is count itself, because
        // look runs before on_instruction has counted the instruction.
        if (res.control.size() < cfg.log_limit) {
            res.control.push_back(control_event{kind, reg, sel, value, at, count});
        } else {
            ++res.dropped_log_entries;
        }
    }

    void log_uart(bool write, std::uint32_t offset, std::uint32_t width, std::uint32_t value)
    {
        if (res.uart_log.size() < cfg.log_limit) {
            // Device callbacks run while the instruction executes, after on_instruction has
            // counted it, so its zero-based index is count - 1 and pc already names it.
            res.uart_log.push_back(uart_access{write, offset, width, value, pc, count - 1});
        } else {
            ++res.dropped_log_entries;
        }
    }

    void record_cache(std::uint32_t op, std::uint32_t address);
    void fetch_fault(std::uint32_t at, cache_problem problem);
    void coherence_fault(cache_problem problem, std::uint32_t address);
    bool at_watched_address(std::uint32_t at);
    bool look(std::uint32_t at, std::uint32_t w);
    std::optional<std::uint32_t> jump_target_of_delay_slot(std::uint32_t slot);
    void bad_uart(bool write, std::uint64_t offset, unsigned width, std::uint32_t value);
    void add_write_watch(std::size_t index);
    void record_stray_write(const watch_hook& w, std::uint32_t address, unsigned width,
                            std::uint32_t value);
    void place(const elf::segment& seg, std::span<const std::uint8_t> file, std::uint32_t at);
};

namespace {

// Runs before every instruction. The checks come first and pc and count change last, so a stop in
// front of an instruction leaves it uncounted and pc on the one before. A limit of 100 therefore
// lets instructions 0 to 99 run and stops when count is 100.
void on_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto at = static_cast<std::uint32_t>(address);
    // Three rare cases share one test to keep the common path short. at_watched_address returns
    // false when the arrival does not end the run, as at the kernel entry without stop_at_kernel,
    // and the instruction is then handled like any other.
    if (at == m.kernel_watch || at == m.stop_watch || m.count == m.limit) [[unlikely]] {
        if (m.at_watched_address(at)) {
            return;
        }
    }
    std::uint32_t w;
    const std::uint32_t p = at & kseg_mask;
    if (in_kseg01(at) && p < m.ram_bytes) [[likely]] {
        if (m.caches.suspect(p)) [[unlikely]] {
            // suspect is the cheap filter, asked for every fetch from RAM; check_fetch gives the
            // verdict. Its second argument is true for a fetch through kseg0 and false through
            // kseg1.
            if (const auto problem = m.caches.check_fetch(p, (at >> 29) == (kseg0_base >> 29))) {
                m.fetch_fault(at, *problem);
                return;
            }
        }
        w = m.ram[p >> 2];
    } else {
        w = m.fetch(at);
    }
    if (mips::worth_a_look(w)) [[unlikely]] {
        if (m.look(at, w)) {
            return;
        }
    }
    m.pc = at;
    ++m.count;
}

void on_mark(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user)
{
    auto& h = *static_cast<board::machine::counted_hook*>(user);
    // The instruction the board stops in front of has not run.
    if (h.m->stopping) {
        return;
    }
    auto& hit = h.m->res.marks[h.index];
    // on_instruction was installed earlier and has already counted this instruction, so its index
    // is count - 1: a mark on the very first instruction records 0.
    hit.instruction = h.m->count - 1;
    hit.pc = static_cast<std::uint32_t>(address);
    // Only the first arrival matters; without the hook the range runs at full speed.
    uc_hook_del(uc, h.handle);
}

void on_range(uc_engine*, std::uint64_t, std::uint32_t, void* user)
{
    auto& h = *static_cast<board::machine::counted_hook*>(user);
    if (!h.m->stopping) {
        // Each range has its own hook and counter, so an instruction inside two overlapping ranges
        // is counted in both.
        ++h.m->res.ranges[h.index].instructions;
    }
}

void on_arm_watch(uc_engine* uc, std::uint64_t, std::uint32_t, void* user)
{
    auto& w = *static_cast<board::machine::watch_hook*>(user);
    // A code hook fires before its instruction executes, so a store made by the arming instruction
    // itself is already watched.
    w.armed = true;
    uc_hook_del(uc, w.arm_handle);
}

void on_watched_store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
                      void* user)
{
    auto& w = *static_cast<board::machine::watch_hook*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    // The hook's range starts a little early for stores that straddle its
    // start; only bytes inside the watched range count.
    const std::uint32_t p = a & kseg_mask;
    const std::uint32_t width = static_cast<std::uint32_t>(size);
    // Overlap test on physical addresses. For a range starting at 0x1000, a 4-byte store at 0xFFE
    // ends at 0x1002 and counts, while a 2-byte store there ends at 0x1000 and does not.
    if (!w.armed || w.m->stopping || p >= w.end || p + width <= w.begin) {
        return;
    }
    w.m->record_stray_write(w, a, width, static_cast<std::uint32_t>(value));
}

void on_uncached_load(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    // The hook covers only the kseg1 view of RAM, so no test of the view is needed here. A problem
    // is reported with the address as the program used it, not the physical one.
    if (const auto problem = m.caches.check_uncached_load(a & kseg_mask)) [[unlikely]] {
        m.coherence_fault(*problem, a);
    }
}

// Every store to RAM, through either view (one hook costs less than two).
void on_store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
              void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    const std::uint32_t p = a & kseg_mask;
    // The hook's address range runs from the start of kseg0 to the end of RAM in kseg1, so it also
    // takes in kseg0 addresses beyond RAM. Those have no place in the cache model.
    if (p >= m.ram_bytes) {
        return;
    }
    // A store through kseg0 tells the model only where it happened; one through kseg1 also hands
    // over its size and value, since it goes past the cache to memory.
    if ((a >> 29) == (kseg0_base >> 29)) {
        m.caches.cached_store(p);
    } else {
        m.caches.uncached_store(p, static_cast<unsigned>(size), static_cast<std::uint32_t>(value));
    }
}

void on_exception(uc_engine*, std::uint32_t intno, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    std::string cause = exception_name(intno);
    std::optional<std::uint32_t> address;
    std::uint32_t at = m.pc;
    if (is_address_exception(intno)) {
        const std::uint32_t w = m.fetch(m.pc);
        // A load or store at pc is taken as the cause, and its address is worked out again from
        // the base register and the signed offset. With count at 0 nothing has run and pc is only
        // the entry address, so the fault must belong to a fetch.
        if (m.count > 0 && mips::is_load_or_store(w)) {
            address = m.gpr(mips::rs(w)) + mips::simm(w);
        } else {
            // The next instruction could not be fetched; the last one that ran
            // is usually the delay slot of the jump that went there.
            cause += " on instruction fetch after pc " + hex(m.pc);
            address = m.jump_target_of_delay_slot(m.pc);
            if (address) {
                // The fault is moved to the address that could not be fetched, while the cause
                // text keeps the last pc that ran. If no jump precedes that instruction, at stays
                // there and no address is reported.
                at = *address;
            }
        }
    }
    m.fault(at, cause, address);
}

bool on_bad_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                   void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    std::string what;
    std::uint32_t at = m.pc;
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_READ_PROT:
        what = std::to_string(size * 8) + "-bit load from unmapped memory";
        break;
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
        what = std::to_string(size * 8) + "-bit store to unmapped memory";
        break;
    default:
        what = "instruction fetch from unmapped memory";
        // For a failed fetch the address is itself the pc at fault: on_instruction never ran for
        // it, so m.pc is still the instruction before.
        at = a;
        break;
    }
    m.fault(at, what, a);
    // False tells Unicorn that the access was not repaired, so emulation ends with an error. run
    // ignores that error because the stop is already recorded.
    return false;
}

bool on_invalid_instruction(uc_engine*, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    m.fault(m.pc, "invalid instruction " + hex(m.fetch(m.pc)), std::nullopt);
    return false;
}

std::uint64_t on_device_read(uc_engine*, std::uint64_t offset, unsigned size, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    // The offset is relative to the mapped page and not to the UART, hence uart_in_page. Any other
    // register or width ends the run through bad_uart.
    if (offset == uart_in_page + uart::lsr && size == 4) {
        ++m.res.uart.status_reads;
        std::uint32_t value = uart::lsr_idle;
        if (m.busy_left > 0) {
            // The transmitter's busy time is measured in status reads, not in instructions. With
            // busy_reads at 3, the three reads after a store return busy_status and the fourth
            // returns lsr_idle.
            --m.busy_left;
            ++m.res.uart.busy_status_reads;
            value = m.cfg.busy_status;
        }
        m.log_uart(false, uart::lsr, 4, value);
        return value;
    }
    m.bad_uart(false, offset, size, 0);
    return 0;
}

void on_device_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                     void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto word = static_cast<std::uint32_t>(value);
    if (offset == uart_in_page + uart::thr && size == 4) {
        ++m.res.uart.stores;
        if (m.busy_left > 0) {
            ++m.res.uart.stores_while_busy;
        }
        // Each store restarts the wait, even one made while the transmitter was still busy. Such a
        // store is counted in stores_while_busy, but its character still reaches the console.
        m.busy_left = m.cfg.busy_reads;
        const char c = static_cast<char>(word & 0xFF);
        m.res.console.push_back(c);
        m.log_uart(true, uart::thr, 4, word);
        if (m.cfg.console_sink) {
            m.cfg.console_sink(c);
        }
        return;
    }
    m.bad_uart(true, offset, size, word);
}

} // namespace

board::machine::machine(config c) : cfg(std::move(c))
{
    if (cfg.ram_mib == 0 || cfg.ram_mib > max_ram_mib) {
        throw std::invalid_argument("board: RAM of " + std::to_string(cfg.ram_mib) +
                                    " MiB; it must be 1 to " + std::to_string(max_ram_mib) +
                                    " MiB (below the devices at physical 0x1E000000)");
    }
    ram_bytes = cfg.ram_mib * mib;
    // Unicorn works directly on this buffer once it is mapped, so the vector must never be resized
    // afterwards. The size is a whole number of MiB, which also satisfies the page alignment that
    // mapping requires.
    ram.assign(ram_bytes / 4, 0);

    uc_err err =
        uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc);
    if (err != UC_ERR_OK) {
        uc = nullptr;
        throw std::runtime_error(std::string("board: cannot open the emulator: ") +
                                 uc_strerror(err));
    }
    auto check = [](uc_err e, const char* what) {
        if (e != UC_ERR_OK) {
            throw std::runtime_error(std::string("board: ") + what + ": " + uc_strerror(e));
        }
    };
    // The core must be chosen before memory is mapped or a hook is added: Unicorn sets up its
    // processor on the first such call and refuses to change the model afterwards.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC), "cannot select the 24Kc core");
    check(uc_mem_map_ptr(uc, 0, ram_bytes, UC_PROT_ALL, ram.data()), "cannot map RAM");
    check(
        uc_mmio_map(uc, device_page, device_page_size, on_device_read, this, on_device_write, this),
        "cannot map the UART");

    // The counting hook comes first, so the hooks after it see this
    // instruction already counted.
    uc_hook h;
    // A begin of 1 with an end of 0 is Unicorn's way of asking for every address, because the
    // begin lies above the end.
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), this, 1, 0),
          "cannot hook instructions");
    mark_hooks.resize(cfg.marks.size());
    for (std::size_t i = 0; i < cfg.marks.size(); ++i) {
        res.marks.push_back(mark_hit{cfg.marks[i].name, cfg.marks[i].range, std::nullopt, 0});
        const address_range& r = cfg.marks[i].range;
        mark_hooks[i] = counted_hook{this, i, 0};
        // An empty range must not be hooked: with begin equal to end, r.end - 1 lies below r.begin
        // and Unicorn would take that as every address. The entry in res.marks still exists, and
        // its instruction stays empty.
        if (r.end > r.begin) {
            check(uc_hook_add(uc, &mark_hooks[i].handle, UC_HOOK_CODE,
                              reinterpret_cast<void*>(on_mark), &mark_hooks[i], r.begin, r.end - 1),
                  "cannot hook a mark");
        }
    }
    range_hooks.resize(cfg.count_ranges.size());
    for (std::size_t i = 0; i < cfg.count_ranges.size(); ++i) {
        const address_range& r = cfg.count_ranges[i];
        res.ranges.push_back(range_count{r, 0});
        range_hooks[i] = counted_hook{this, i, 0};
        if (r.end > r.begin) {
            check(uc_hook_add(uc, &range_hooks[i].handle, UC_HOOK_CODE,
                              reinterpret_cast<void*>(on_range), &range_hooks[i], r.begin,
                              r.end - 1),
                  "cannot hook a counted range");
        }
    }
    // Reserved whole first: the hooks keep pointers into it.
    watch_hooks.resize(cfg.write_watches.size());
    for (std::size_t i = 0; i < cfg.write_watches.size(); ++i) {
        add_write_watch(i);
    }
    // The cache model: uncached loads are checked against the data cache;
    // cached stores mark lines to check, uncached ones reach its memory.
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_uncached_load), this,
                      kseg1_base, kseg1_base + ram_bytes - 1),
          "cannot hook uncached loads");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_store), this,
                      kseg0_base, kseg1_base + ram_bytes - 1),
          "cannot hook stores");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), this, 1, 0),
          "cannot hook exceptions");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_bad_memory), this, 1,
                      0),
          "cannot hook memory faults");
    check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid_instruction),
                      this, 1, 0),
          "cannot hook invalid instructions");

    // Fills are applied during construction, so an image loaded later overwrites them where the
    // two overlap. Where fills overlap each other, the later one in the list wins.
    for (const fill& f : cfg.fills) {
        if (f.address % 4 != 0 || f.length % 4 != 0) {
            throw std::invalid_argument("board: fill at " + hex(f.address) +
                                        " must be whole words");
        }
        const std::uint32_t p = physical(f.address, f.length);
        std::fill_n(ram.begin() + p / 4, f.length / 4, f.pattern);
    }
}

// A store hook on each view of the range, and the hook that arms them.
void board::machine::add_write_watch(std::size_t index)
{
    const write_watch& ww = cfg.write_watches[index];
    const address_range& r = ww.range;
    // Both ends must lie in the same view, judged by the last byte, so a kseg0 range may end
    // exactly at 0xA0000000. Masking needs this, because a range across the boundary would wrap
    // around to physical 0.
    if (r.end <= r.begin || !in_kseg01(r.begin) || (r.begin >> 29) != ((r.end - 1) >> 29)) {
        throw std::invalid_argument("board: write watch " + ww.name + " " + hex(r.begin) + " .. " +
                                    hex(r.end) +
                                    " must be a non-empty range inside kseg0 or inside kseg1");
    }
    watch_hook& w = watch_hooks[index];
    w.m = this;
    w.index = index;
    w.begin = r.begin & kseg_mask;
    // Masking the last byte and then adding 1 keeps an end on the view's boundary intact:
    // 0xA0000000 becomes 0x20000000, where masking the end itself would give 0 and an empty range.
    w.end = ((r.end - 1) & kseg_mask) + 1;
    w.armed = !ww.armed_at;
    // A word store that starts up to 3 bytes below the range still reaches into it.
    constexpr std::uint32_t straddle = 3;
    // For a range at physical 0x1000 the hooks start at 0xFFD, and on_watched_store drops the
    // stores that do not reach 0x1000. Near physical 0 the start is held at 0 so that the
    // subtraction cannot wrap.
    const std::uint32_t first = w.begin >= straddle ? w.begin - straddle : 0;
    for (const std::uint32_t view : {kseg0_base, kseg1_base}) {
        uc_hook handle;
        if (uc_hook_add(uc, &handle, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watched_store),
                        &w, view | first, view | (w.end - 1)) != UC_ERR_OK) {
            throw std::runtime_error("board: cannot hook stores for write watch " + ww.name);
        }
    }
    if (ww.armed_at &&
        uc_hook_add(uc, &w.arm_handle, UC_HOOK_CODE, reinterpret_cast<void*>(on_arm_watch), &w,
                    *ww.armed_at, *ww.armed_at) != UC_ERR_OK) {
        throw std::runtime_error("board: cannot hook the arming of write watch " + ww.name);
    }
}

void board::machine::record_stray_write(const watch_hook& w, std::uint32_t address, unsigned width,
                                        std::uint32_t value)
{
    // The count covers every stray store, while the list stops growing at log_limit, so the two
    // can differ in a long run.
    ++res.stray_write_count;
    if (res.stray_writes.size() < cfg.log_limit) {
        res.stray_writes.push_back(
            stray_write{cfg.write_watches[w.index].name, pc, address, width, value, count - 1});
    } else {
        ++res.dropped_log_entries;
    }
}

bool board::machine::at_watched_address(std::uint32_t at)
{
    // The limit is tested first and wins when the last permitted instruction leads straight to the
    // kernel entry or the stop address.
    if (count == limit) {
        stop(stop_kind::instruction_limit, at,
             "instruction limit of " + std::to_string(limit) + " reached at pc " + hex(at));
        return true;
    }
    // The image may start at the kernel's address; only a later arrival is the hand-off.
    if (at == kernel_watch && count > 0) {
        // The watch is cleared so that only the first arrival counts when the run goes on. The
        // registers are read before the kernel's first instruction executes, and on_kernel_entry
        // is called with them before any stop is recorded.
        kernel_watch = never;
        handoff h{count, snapshot(at)};
        res.kernel = h;
        if (cfg.on_kernel_entry) {
            cfg.on_kernel_entry(h);
        }
        if (cfg.stop_at_kernel) {
            stop(stop_kind::kernel_entry, at,
                 "kernel entry at " + hex(at) + " (the hand-off) after " + std::to_string(count) +
                     " instructions");
            return true;
        }
    }
    if (at == stop_watch) {
        stop(stop_kind::stop_address, at,
             "stop address " + hex(at) + " reached after " + std::to_string(count) +
                 " instructions");
        return true;
    }
    return false;
}

// The rare instructions: control instructions are recorded, a branch to itself
// is checked for a closed loop. Returns true when the board stops here.
bool board::machine::look(std::uint32_t at, std::uint32_t w)
{
    const std::uint32_t op = mips::opcode(w);
    if (op == mips::op_special) {
        // The jumps with a hazard barrier must be told apart first. The last branch counts
        // everything else as a sync, so it relies on worth_a_look to let no further op_special
        // words through.
        if ((w & mips::jump_hb_mask) == mips::jump_hb_bits) {
            caches.hazard_barrier();
            ++res.coherence.hazard_barriers;
        } else if (w == mips::ehb_word) {
            ++res.ehbs;
            log_control(control_kind::ehb, at, 0, 0, 0);
        } else {
            ++res.syncs;
            log_control(control_kind::sync, at, 0, 0, 0);
        }
        return false;
    }
    if (op == mips::op_cop0) {
        if ((w & mips::mtc0_mask) == mips::mtc0_bits) {
            ++res.mtc0s;
            // The hook runs before the instruction, and mtc0 does not change its source register,
            // so rt holds exactly the value about to be written.
            log_control(control_kind::mtc0, at, mips::rd(w), mips::sel(w), gpr(mips::rt(w)));
        } else if ((w & mips::mfmc0_mask) == mips::mfmc0_bits) {
            log_control((w & mips::mfmc0_ei_bit) != 0 ? control_kind::ei : control_kind::di, at, 0,
                        0, 0);
        } else if ((w & mips::cop0_co_mask) == mips::cop0_co_bits) {
            log_control(control_kind::cop0_op, at, 0, 0, w);
            // An eret clears hazards as the jumps with a barrier do, so the cache model is told
            // about it too. It is logged as a cop0_op as well, with the whole word as its value.
            if (w == mips::eret_word) {
                caches.hazard_barrier();
                ++res.coherence.hazard_barriers;
            }
        }
        return false;
    }
    if (op == mips::op_cache) {
        // A cache instruction keeps its operation number in the rt field and forms its address
        // like a load. The base register is read before execution, so the sum is the address the
        // instruction will use.
        const std::uint32_t address = gpr(mips::rs(w)) + mips::simm(w);
        record_cache(mips::rt(w), address);
        // The increment is part of the condition, so each operation the model cannot follow is
        // counted and only the first leaves its number in first_unfollowed_op.
        if (!caches.operation(mips::rt(w), address) && res.coherence.unfollowed++ == 0) {
            res.coherence.first_unfollowed_op = mips::rt(w);
        }
        return false;
    }

    bool unconditional = false;
    if (op == mips::op_j) {
        if (mips::jump_target(at, w) != at) {
            return false;
        }
        unconditional = true;
    } else {
        // A beq-family branch with offset -1. beq with rs = rt is "b .".
        unconditional = op == mips::op_beq && mips::rs(w) == mips::rt(w);
    }
    // Back at the branch two instructions after it (itself and its delay
    // slot): it was taken. With nothing in the delay slot that could change
    // its condition, it is taken forever.
    if (self_branch_pc == at && count == self_branch_index + 2 &&
        (unconditional || mips::is_no_op(fetch(at + 4)))) {
        res.halt_address = at;
        stop(stop_kind::halt_loop, at,
             "halt loop at " + hex(at) + " (a branch to itself) after " + std::to_string(count) +
                 " instructions");
        return true;
    }
    // Recorded on every visit that does not stop, so the comparison is always with the latest one.
    self_branch_pc = at;
    self_branch_index = count;
    return false;
}

// Pairs of Hit_Writeback_Inv_D and Hit_Invalidate_I on one address, walking up
// by lines, form walks; anything else marks the record as not strictly paired.
void board::machine::record_cache(std::uint32_t op, std::uint32_t address)
{
    cache_record& c = res.cache;
    ++c.total;
    cache_op_stats& s = c.by_op[op];
    if (s.count++ == 0) {
        s.first_address = address;
    }
    s.last_address = address;

    if (op == cache_op::hit_writeback_inv_d) {
        // Two writebacks without an invalidate between them break the pairing and end the walk,
        // but the newer one stays pending and can still begin a walk of its own.
        if (wb_pending) {
            c.strictly_paired = false;
            walk_open = false;
        }
        wb_pending = true;
        wb_address = address;
        wb_index = count;
        return;
    }
    if (op == cache_op::hit_invalidate_i && wb_pending && wb_address == address) {
        wb_pending = false;
        // Pairs at 0x80001000, 0x80001020 and 0x80001040 make one walk of 3 lines. A pair at
        // 0x80002000 after that starts a second walk and leaves strictly_paired as it was, since a
        // gap in the addresses is not a broken pair.
        if (walk_open && address == c.walks.back().last_line + cache_line) {
            cache_walk& w = c.walks.back();
            w.last_line = address;
            ++w.lines;
            w.last_instruction = count;
        } else {
            c.walks.push_back(cache_walk{address, address, 1, wb_index, count});
            walk_open = true;
        }
        return;
    }
    // Reached by any other operation and by an invalidate with no writeback pending for its
    // address. All of the pairing state is reset, so the next full pair opens a new walk.
    c.strictly_paired = false;
    wb_pending = false;
    walk_open = false;
}

// A stale fetch faults the instruction: it counts, as one that raises an
// exception does.
void board::machine::fetch_fault(std::uint32_t at, cache_problem problem)
{
    // pc must be set here because coherence_fault reports it, and on_instruction returns before
    // reaching its own update.
    pc = at;
    ++count;
    coherence_fault(problem, at);
}

void board::machine::coherence_fault(cache_problem problem, std::uint32_t address)
{
    // Clearing the low bits gives the start of the cache line, which needs line_bytes to be a
    // power of two. The record goes into res.coherence before describe is called, so the text is
    // made from a record that already holds the fault.
    const cache_fault f{problem, pc, address, address & ~(cache_model::line_bytes - 1)};
    res.coherence.fault = f;
    const std::string cause = describe(res.coherence);
    res.fault = fault_info{cause, address};
    stop(stop_kind::fault, pc, "fault at pc " + hex(pc) + ": " + cause);
}

// When the instruction at slot sits in the delay slot of a jump, where that
// jump went (read now, which holds unless the slot changed the register).
std::optional<std::uint32_t> board::machine::jump_target_of_delay_slot(std::uint32_t slot)
{
    // On MIPS the jump sits one word before its delay slot. If that word is not a jump to a fixed
    // or register target, there is no target to give and the caller gets nothing.
    const std::uint32_t j = fetch(slot - 4);
    const std::uint32_t op = mips::opcode(j);
    if (op == mips::op_j || op == mips::op_jal) {
        return mips::jump_target(slot - 4, j);
    }
    if (op == mips::op_special &&
        (mips::funct(j) == mips::funct_jr || mips::funct(j) == mips::funct_jalr)) {
        return gpr(mips::rs(j));
    }
    return std::nullopt;
}

void board::machine::bad_uart(bool write, std::uint64_t offset, unsigned width, std::uint32_t value)
{
    const auto address = static_cast<std::uint32_t>(device_page + offset);
    std::string line = "bad UART access at pc " + hex(pc) + ": " + std::to_string(width * 8) +
                       "-bit " + (write ? "store of " + hex(value) + " to " : "load from ") +
                       hex(address);
    const std::uint32_t reg_offset = address - uart::base;
    // The comparison guards the subtraction above: an address in the page but below the UART would
    // wrap to a huge offset.
    const char* name = address >= uart::base ? uart_register_name(reg_offset) : nullptr;
    line += name != nullptr ? std::string(" (") + name + ")" : std::string(" (no UART register)");
    line += "; only 32-bit stores to THR and 32-bit loads from LSR are modelled";
    res.bad_uart = bad_access{write, address, width, value};
    stop(stop_kind::bad_uart_access, pc, line);
}

void board::machine::place(const elf::segment& seg, std::span<const std::uint8_t> file,
                           std::uint32_t at)
{
    // The range check covers memsz and throws before anything is written. The bytes beyond filesz
    // are cleared, as ELF requires for zero-initialised data, so memsz must be at least filesz and
    // the file must hold offset + filesz bytes.
    const std::uint32_t p = physical(at, seg.memsz);
    std::copy_n(file.begin() + seg.offset, seg.filesz, bytes() + p);
    std::fill_n(bytes() + p + seg.filesz, seg.memsz - seg.filesz, 0);
}

board::board(config cfg) : m_(std::make_unique<machine>(std::move(cfg))) {}

board::~board() = default;

load_status board::load_elf(std::span<const std::uint8_t> file, std::string_view name)
{
    elf::segment seg;
    std::string error;
    if (!elf::parse(file, name, seg, error)) {
        return {error};
    }
    const std::string who(name);
    const std::string ram_text = std::to_string(m_->cfg.ram_mib) + " MiB of RAM at physical 0";
    if (!m_->fits(seg.vaddr, seg.memsz)) {
        return {who + ": segment " + hex(seg.vaddr) + " + " + std::to_string(seg.memsz) +
                " bytes lies outside RAM (" + ram_text + ", seen at 0x80000000 and 0xA0000000)"};
    }
    std::uint32_t start = seg.entry;
    if (m_->cfg.start) {
        const std::uint32_t s = *m_->cfg.start;
        // The unsigned difference checks both ends at once: an entry below vaddr wraps to a huge
        // value and is refused like one past the end. Taking at least 1 lets an empty segment be
        // entered at its own start.
        if (seg.entry - seg.vaddr >= std::max<std::uint32_t>(seg.memsz, 1)) {
            return {who + ": entry " + hex(seg.entry) +
                    " lies outside the segment, so the image cannot be started elsewhere"};
        }
        if (!m_->fits(s, seg.memsz)) {
            return {who + ": the copy at start address " + hex(s) + " + " +
                    std::to_string(seg.memsz) + " bytes lies outside RAM (" + ram_text + ")"};
        }
        // The entry keeps its distance from the start of the segment. With vaddr 0x80001000, entry
        // 0x80001010 and a start of 0x80800000, execution begins at 0x80800010.
        start = s + (seg.entry - seg.vaddr);
    }
    m_->place(seg, file, seg.vaddr);
    if (m_->cfg.start) {
        // With a start address the image lies in RAM twice, at its link address and at the start.
        // The second copy is written last, so it is the intact one where the two overlap.
        m_->place(seg, file, *m_->cfg.start);
    }
    set_entry(start);
    return {};
}

load_status board::load_elf_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {path + ": no such file"};
        }
        return {path + ": cannot open: " + std::strerror(errno)};
    }
    struct stat st {};
    std::vector<std::uint8_t> data;
    std::string error;
    const std::string too_large = path + ": larger than " + std::to_string(max_file_bytes >> 20) +
                                  " MiB, more than any file the board could load";
    if (::fstat(fd, &st) != 0) {
        error = path + ": cannot read: " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory";
    } else if (static_cast<std::uint64_t>(st.st_size) > max_file_bytes) {
        error = too_large;
    } else {
        // Not only regular files (a pipe works too), so the size read is
        // bounded here: /dev/zero would otherwise never end.
        std::uint8_t chunk[1 << 16];
        for (;;) {
            // The test is for more than the limit, so a file of exactly 512 MiB is still accepted.
            // As it comes before each read, the buffer can exceed the limit by at most one 64 KiB
            // chunk.
            if (data.size() > max_file_bytes) {
                error = too_large;
                break;
            }
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                // A read interrupted by a signal has lost nothing and is simply tried again.
                if (errno == EINTR) {
                    continue;
                }
                error = path + ": cannot read: " + std::strerror(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            data.insert(data.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    if (!error.empty()) {
        return {error};
    }
    // The path doubles as the image's name, so errors from parsing and placing it begin with the
    // path like those above.
    return load_elf(data, path);
}

void board::set_entry(std::uint32_t pc)
{
    m_->entry = pc;
    m_->has_entry = true;
}

// A host-side write straight into RAM: it passes no hook, so it is not seen by the write watches
// or the cache model. It throws when the range is not wholly in RAM.
void board::write_memory(std::uint32_t address, std::span<const std::uint8_t> data)
{
    const std::uint32_t p = m_->physical(address, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), m_->bytes() + p);
}

void board::write_word(std::uint32_t address, std::uint32_t word)
{
    std::uint8_t b[4];
    std::memcpy(b, &word, sizeof b);
    write_memory(address, b);
}

void board::fill_words(std::uint32_t address, std::uint32_t length, std::uint32_t pattern)
{
    if (address % 4 != 0 || length % 4 != 0) {
        throw std::invalid_argument("board: fill at " + hex(address) + " must be whole words");
    }
    const std::uint32_t p = m_->physical(address, length);
    std::fill_n(m_->ram.begin() + p / 4, length / 4, pattern);
}

std::vector<std::uint8_t> board::read_memory(std::uint32_t address, std::uint32_t length) const
{
    const std::uint32_t p = m_->physical(address, length);
    return {m_->bytes() + p, m_->bytes() + p + length};
}

// The span looks into the live RAM buffer, unlike the copy read_memory returns. It shows later
// changes and is valid only as long as the board exists.
std::span<const std::uint8_t> board::view_memory(std::uint32_t address, std::uint32_t length) const
{
    return {m_->bytes() + m_->physical(address, length), length};
}

std::uint32_t board::read_word(std::uint32_t address) const
{
    const auto b = read_memory(address, 4);
    std::uint32_t w;
    std::memcpy(&w, b.data(), sizeof w);
    return w;
}

std::optional<std::uint32_t> board::lowest_changed_word(std::uint32_t address, std::uint32_t length,
                                                        std::uint32_t pattern) const
{
    if (address % 4 != 0 || length % 4 != 0) {
        throw std::invalid_argument("board: range at " + hex(address) + " must be whole words");
    }
    const std::uint32_t p = m_->physical(address, length);
    // Scans upwards, so the first mismatch is the lowest one, and the result is in the same view
    // as the address passed in. A program that stored the pattern's own value there cannot be told
    // from one that never wrote.
    for (std::uint32_t i = 0; i < length / 4; ++i) {
        if (m_->ram[p / 4 + i] != pattern) {
            return address + 4 * i;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> board::incoherent_lines(std::uint32_t address,
                                                   std::uint32_t length) const
{
    const std::uint32_t p = m_->physical(address, length);
    std::vector<std::uint32_t> lines = m_->caches.incoherent_lines(p, length);
    for (std::uint32_t& line : lines) {
        line |= address & ~kseg_mask;
    }
    return lines;
}

result board::run()
{
    machine& m = *m_;
    // A second run is refused because the first one moves res out and leaves the counters, watches
    // and removed hooks in their used state.
    if (m.ran) {
        throw std::logic_error("board: run() may be called once");
    }
    if (!m.has_entry) {
        throw std::logic_error("board: run() with nothing loaded");
    }
    m.ran = true;
    // Starts at 1 because register 0 is hardwired to zero on MIPS.
    for (int i = 1; i < 32; ++i) {
        uc_reg_write(m.uc, UC_MIPS_REG_0 + i, &m.cfg.gpr[static_cast<std::size_t>(i)]);
    }
    if (m.cfg.status) {
        uc_reg_write(m.uc, UC_MIPS_REG_CP0_STATUS, &*m.cfg.status);
    }
    if (m.cfg.max_instructions != 0) {
        m.limit = m.cfg.max_instructions;
    }
    m.kernel_watch = m.cfg.kernel_entry;
    // An unaligned stop address could never be reached; keep "never" distinct.
    m.stop_watch = m.cfg.stop_at.value_or(never);
    m.res.console.reserve(4096);
    // A fault before the first instruction then reports the entry address instead of 0.
    m.pc = m.entry;
    // The cache model is given RAM only now, when the fills, the image and any host writes are in
    // place.
    m.caches.start(m.ram.data(), m.ram_bytes);

    const uc_err err = uc_emu_start(m.uc, m.entry, no_until, 0, 0);
    // Reached without a recorded stop when the engine came back on its own. A wait instruction
    // halts the core without an error, so it is recognised by the word at the last pc; each of
    // these cases is reported as a fault, so a run always ends with a stop kind.
    if (!m.stopping) {
        if (err != UC_ERR_OK) {
            m.fault(m.pc, std::string("emulator stopped: ") + uc_strerror(err), std::nullopt);
        } else if (m.count > 0 && m.fetch(m.pc) == mips::wait_word) {
            m.fault(m.pc, "wait instruction, and nothing on this board raises an interrupt",
                    std::nullopt);
        } else {
            m.fault(m.pc, "emulation ended without a stop", std::nullopt);
        }
    }
    // A writeback still waiting at the end never got its invalidate, which record_cache could not
    // have noticed.
    if (m.wb_pending) {
        m.res.cache.strictly_paired = false;
    }
    m.res.instructions = m.count;
    // Uses stop_pc and not pc: for a stop in front of an instruction the two differ, and stop_pc
    // is the address that was reached.
    m.res.cpu = m.snapshot(m.stop_pc);
    return std::move(m.res);
}

result boot(const config& cfg, const std::string& path)
{
    // Failing to load becomes an ordinary result with its own stop kind and no instructions, but a
    // bad configuration still throws from the constructor.
    board b(cfg);
    const load_status s = b.load_elf_file(path);
    if (!s.ok()) {
        result r;
        r.stop = stop_kind::load_error;
        r.summary = s.error;
        return r;
    }
    return b.run();
}

std::string_view to_string(stop_kind kind)
{
    switch (kind) {
    case stop_kind::kernel_entry:
        return "kernel entry";
    case stop_kind::halt_loop:
        return "halt loop";
    case stop_kind::stop_address:
        return "stop address";
    case stop_kind::fault:
        return "fault";
    case stop_kind::bad_uart_access:
        return "bad UART access";
    case stop_kind::instruction_limit:
        return "instruction limit";
    case stop_kind::load_error:
        return "load error";
    }
    return "unknown";
}

std::vector<control_event> result::mtc0_before(std::uint64_t instruction) const
{
    std::vector<control_event> out;
    for (const control_event& e : control) {
        // Strictly before, so an mtc0 at the given index is left out. Writes that no longer fitted
        // in the control log are missing here as well.
        if (e.kind == control_kind::mtc0 && e.instruction < instruction) {
            out.push_back(e);
        }
    }
    return out;
}

const mark_hit* result::find_mark(std::string_view name) const
{
    for (const mark_hit& h : marks) {
        if (h.name == name) {
            return &h;
        }
    }
    // Null means that no mark of that name was configured. A configured mark that was never
    // reached is still found, with its instruction empty. The pointer refers into this result's
    // own list and lasts no longer than it.
    return nullptr;
}

} // namespace board
