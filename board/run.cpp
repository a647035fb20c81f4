// The run and its stops: the per-instruction hook that counts instructions,
// records control instructions and finds halt loops, the watched addresses
// (hand-off, stop address, instruction limit), marks, counted ranges and
// write watches, and the run itself.
#include <string>
#include <string_view>
#include <vector>

#include "board/machine.h"
#include "board/mips.h"

namespace board {

namespace hooks {

void on_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto at = static_cast<std::uint32_t>(address);
    if (at == m.kernel_watch || at == m.stop_watch || m.count == m.limit) [[unlikely]] {
        if (m.at_watched_address(at)) {
            return;
        }
    }
    std::uint32_t w;
    const std::uint32_t p = at & kseg_mask;
    if (in_kseg01(at) && p < m.ram_bytes) [[likely]] {
        if (m.caches.suspect(p)) [[unlikely]] {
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
    hit.instruction = h.m->count - 1;
    hit.pc = static_cast<std::uint32_t>(address);
    // Only the first arrival matters; without the hook the range runs at full speed.
    uc_hook_del(uc, h.handle);
}

void on_range(uc_engine*, std::uint64_t, std::uint32_t, void* user)
{
    auto& h = *static_cast<board::machine::counted_hook*>(user);
    if (!h.m->stopping) {
        ++h.m->res.ranges[h.index].instructions;
    }
}

void on_arm_watch(uc_engine* uc, std::uint64_t, std::uint32_t, void* user)
{
    auto& w = *static_cast<board::machine::watch_hook*>(user);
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
    if (!w.armed || w.m->stopping || p >= w.end || p + width <= w.begin) {
        return;
    }
    w.m->record_stray_write(w, a, width, static_cast<std::uint32_t>(value));
}

} // namespace hooks

void board::machine::record_stray_write(const watch_hook& w, std::uint32_t address, unsigned width,
                                        std::uint32_t value)
{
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
    if (count == limit) {
        stop(stop_kind::instruction_limit, at,
             "instruction limit of " + std::to_string(limit) + " reached at pc " + hex(at));
        return true;
    }
    // The image may start at the kernel's address; only a later arrival is the hand-off.
    if (at == kernel_watch && count > 0) {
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
            log_control(control_kind::mtc0, at, mips::rd(w), mips::sel(w), gpr(mips::rt(w)));
        } else if ((w & mips::mfmc0_mask) == mips::mfmc0_bits) {
            log_control((w & mips::mfmc0_ei_bit) != 0 ? control_kind::ei : control_kind::di, at, 0,
                        0, 0);
        } else if ((w & mips::cop0_co_mask) == mips::cop0_co_bits) {
            log_control(control_kind::cop0_op, at, 0, 0, w);
            if (w == mips::eret_word) {
                caches.hazard_barrier();
                ++res.coherence.hazard_barriers;
            }
        }
        return false;
    }
    if (op == mips::op_cache) {
        const std::uint32_t address = gpr(mips::rs(w)) + mips::simm(w);
        record_cache(mips::rt(w), address);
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
    self_branch_pc = at;
    self_branch_index = count;
    return false;
}

result board::run()
{
    machine& m = *m_;
    if (m.ran) {
        throw std::logic_error("board: run() may be called once");
    }
    if (!m.has_entry) {
        throw std::logic_error("board: run() with nothing loaded");
    }
    m.ran = true;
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
    m.pc = m.entry;
    m.caches.start(m.ram.data(), m.ram_bytes);

    const uc_err err = uc_emu_start(m.uc, m.entry, no_until, 0, 0);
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
    if (m.wb_pending) {
        m.res.cache.strictly_paired = false;
    }
    m.res.instructions = m.count;
    m.res.cpu = m.snapshot(m.stop_pc);
    return std::move(m.res);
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
    return nullptr;
}

} // namespace board
