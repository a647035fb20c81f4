// The emulated board's insides, shared by its files: the emulator, RAM, the
// state of every hook and the result being recorded. Internal to the board;
// board/board.h is the interface.
//
// The processor translates kseg0 and kseg1 addresses itself (physical =
// address & 0x1FFFFFFF), so RAM and the UART are mapped once, at their
// physical addresses, and both views reach them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unicorn/unicorn.h>
#include <vector>

#include "board/board.h"
#include "board/cache_model.h"
#include "board/elf.h"

static_assert(std::endian::native == std::endian::little,
              "guest words are read straight from the host buffer");

namespace board {

constexpr std::uint32_t mib = 1u << 20;
constexpr std::uint32_t kseg_mask = 0x1FFFFFFF;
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

inline bool in_kseg01(std::uint32_t a)
{
    return (a >> 30) == 2;
}

inline std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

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
    std::uint32_t wb_address = 0;
    std::uint64_t wb_index = 0;
    bool walk_open = false;

    cache_model caches;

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
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(ram.data()); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(ram.data()); }

    // Physical offset of [a, a + length) in RAM, or throws.
    std::uint32_t physical(std::uint32_t a, std::uint32_t length) const
    {
        if (!in_kseg01(a) || (a & kseg_mask) > ram_bytes || ram_bytes - (a & kseg_mask) < length) {
            throw std::out_of_range("board: " + hex(a) + " + " + std::to_string(length) +
                                    " bytes is not in RAM");
        }
        return a & kseg_mask;
    }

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
        if (res.control.size() < cfg.log_limit) {
            res.control.push_back(control_event{kind, reg, sel, value, at, count});
        } else {
            ++res.dropped_log_entries;
        }
    }

    void log_uart(bool write, std::uint32_t offset, std::uint32_t width, std::uint32_t value)
    {
        if (res.uart_log.size() < cfg.log_limit) {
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

// The emulator's callbacks, each defined with the concern it serves.
namespace hooks {
// run.cpp: every instruction, marks, counted ranges, write watches.
void on_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
void on_mark(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
void on_range(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
void on_arm_watch(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
void on_watched_store(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                      std::int64_t value, void* user);
// caches.cpp: the cache model's view of loads and stores.
void on_uncached_load(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                      std::int64_t value, void* user);
void on_store(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
              void* user);
// faults.cpp: exceptions, unmapped memory, invalid instructions.
void on_exception(uc_engine* uc, std::uint32_t intno, void* user);
bool on_bad_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                   std::int64_t value, void* user);
bool on_invalid_instruction(uc_engine* uc, void* user);
// uart.cpp: the UART's registers.
std::uint64_t on_device_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
void on_device_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                     void* user);
} // namespace hooks

} // namespace board
