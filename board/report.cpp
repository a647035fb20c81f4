// The board's stop report: what the run ended in, the hand-off, and what the
// loader did to the UART, the caches and coprocessor 0, as "board: " lines.
#include <cstdio>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

// Turns a run's result into the text of the stop report. The formatting functions only read what
// they are given and return strings, so they share no state and can be called in any order.
// format_report builds the report from top to bottom, taking whole lines from registers,
// control_line and format_handoff and the cache verdict from describe. Numbers pass through hex,
// which gives eight digits after 0x, so columns of addresses line up.
std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The filled line is 103 characters whatever the values, since each is eight digits, so it fits
// the buffer with room left. A longer line needs that sum redone, because snprintf would cut the
// end off, newline included.
std::string registers(const cpu_state& c)
{
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "board:   a0 %08X  a1 %08X  a2 %08X  a3 %08X  sp %08X  ra %08X  status %08X\n",
                  c.a(0), c.a(1), c.a(2), c.a(3), c.sp(), c.ra(), c.status);
    return buf;
}

// A null result means the operation has no name here. format_report relies on that twice: to find
// the operations not yet in its list, and to fall back to printing the number.
const char* cache_op_name(std::uint32_t op)
{
    switch (op) {
    case cache_op::hit_writeback_inv_d:
        return "Hit_Writeback_Inv_D";
    case cache_op::hit_invalidate_i:
        return "Hit_Invalidate_I";
    default:
        return nullptr;
    }
}

std::string control_line(const control_event& e)
{
    std::string s = "board:   #" + std::to_string(e.instruction) + " " + hex(e.pc) + ": ";
    switch (e.kind) {
    case control_kind::mtc0:
        return s + "mtc0 $" + std::to_string(e.reg) + ", " + std::to_string(e.sel) + " <- " +
               hex(e.value) + "\n";
    case control_kind::ehb:
        return s + "ehb\n";
    case control_kind::sync:
        return s + "sync\n";
    case control_kind::di:
        return s + "di\n";
    case control_kind::ei:
        return s + "ei\n";
    // For this kind the value is the whole instruction word, as look() logs it, so an eret shows
    // up here by its encoding.
    case control_kind::cop0_op:
        return s + "coprocessor-0 operation " + hex(e.value) + "\n";
    }
    return s + "\n";
}

// The address is the access that went wrong and the line is the cache line holding it. The three
// fetch problems follow the maintenance sequence: write back, invalidate, then pass a barrier.
std::string cache_fault_text(const cache_fault& f)
{
    const std::string where = " at " + hex(f.address) + " (line " + hex(f.line) + "): ";
    switch (f.problem) {
    case cache_problem::fetch_not_written_back:
        return "stale instruction fetch" + where +
               "the line is dirty in the data cache; missing Hit_Writeback_Inv_D";
    case cache_problem::fetch_not_invalidated:
        return "stale instruction fetch" + where +
               "the line was written since its last Hit_Invalidate_I; missing Hit_Invalidate_I";
    case cache_problem::fetch_before_barrier:
        return "stale instruction fetch" + where +
               "the line was invalidated in the instruction cache and no hazard barrier "
               "followed; missing jr.hb, jalr.hb or eret";
    case cache_problem::uncached_load_of_dirty_line:
        return "stale uncached load" + where +
               "the line is dirty in the data cache; missing Hit_Writeback_Inv_D";
    }
    return "cache fault" + where;
}

} // namespace

// A fault replaces the whole verdict, so operations that were not followed are mentioned only in a
// coherent one.
std::string describe(const coherence_record& c)
{
    if (c.fault) {
        return cache_fault_text(*c.fault);
    }
    std::string s = "coherent: every fetched line was written back and invalidated, barrier seen";
    if (c.unfollowed != 0) {
        s += "; " + std::to_string(c.unfollowed) + " cache operations not followed, the first op " +
             hex(c.first_unfollowed_op);
    }
    return s;
}

// The instruction at the printed pc is not in the count: the hand-off is taken as the processor
// arrives there, before that instruction is counted.
std::string format_handoff(const handoff& h)
{
    return "board: hand-off to the kernel at " + hex(h.cpu.pc) + " after " +
           std::to_string(h.instructions) + " instructions\n" + registers(h.cpu);
}

std::string format_report(const result& r, bool verbose, bool with_handoff)
{
    // A load error has only its summary to show; no registers or counters are printed for it.
    if (r.stop == stop_kind::load_error) {
        return "board: error: " + r.summary + "\n";
    }
    std::string out;
    // When the run stopped at the kernel's entry, the final state below is the hand-off state, so
    // printing both would repeat it.
    if (with_handoff && r.kernel && r.stop != stop_kind::kernel_entry) {
        out += format_handoff(*r.kernel);
    }
    // Every summary begins with the words of its stop kind.
    out += "board: stop: " + r.summary + "\n";
    out += "board:   pc " + hex(r.cpu.pc) + ", " + std::to_string(r.instructions) +
           " instructions executed" + (r.kernel ? "" : ", kernel not entered") + "\n";
    out += registers(r.cpu);

    out += "board: console " + std::to_string(r.console.size()) + " bytes; UART " +
           std::to_string(r.uart.stores) + " stores, " + std::to_string(r.uart.status_reads) +
           " status reads (" + std::to_string(r.uart.busy_status_reads) + " busy)";
    if (r.uart.stores_while_busy != 0) {
        out += ", " + std::to_string(r.uart.stores_while_busy) + " stores while busy";
    }
    out += "\n";

    out += "board: cache " + std::to_string(r.cache.total) + " operations";
    // The loader's two operations first, in the order it issues them.
    std::vector<std::uint32_t> order = {cache_op::hit_writeback_inv_d, cache_op::hit_invalidate_i};
    // Here an operation's number is its index in by_op. The named ones are already at the front of
    // the list, so adding only the unnamed keeps each from being printed twice.
    for (std::uint32_t op = 0; op < r.cache.by_op.size(); ++op) {
        if (cache_op_name(op) == nullptr) {
            order.push_back(op);
        }
    }
    for (const std::uint32_t op : order) {
        const cache_op_stats& s = r.cache.by_op[op];
        if (s.count == 0) {
            continue;
        }
        const char* name = cache_op_name(op);
        out += ", " + std::to_string(s.count) + " " +
               (name != nullptr ? std::string(name) : "op " + hex(op));
    }
    // With no cache operations there is nothing to pair, so no verdict is given.
    if (r.cache.total != 0) {
        out += r.cache.strictly_paired ? "; strictly paired" : "; NOT strictly paired";
    }
    out += "\n";
    for (std::size_t i = 0; i < r.cache.walks.size() && (verbose || i < 8); ++i) {
        const cache_walk& w = r.cache.walks[i];
        out += "board:   walk " + hex(w.first_line) + " .. " + hex(w.last_line) + ", " +
               std::to_string(w.lines) + " lines\n";
    }
    // With 11 walks and verbose off, the loop above prints 8 and this line reports 3 more. The 8
    // here must match the loop's limit.
    if (!verbose && r.cache.walks.size() > 8) {
        out += "board:   ... " + std::to_string(r.cache.walks.size() - 8) + " more walks\n";
    }

    // The prefix is needed only for a fault, because describe() already starts its other answer
    // with "coherent: ".
    out += "board: cache model: " + std::string(r.coherence.fault ? "incoherent: " : "") +
           describe(r.coherence) + "\n";

    out += "board: coprocessor 0: " + std::to_string(r.mtc0s) + " mtc0, " + std::to_string(r.ehbs) +
           " ehb, " + std::to_string(r.syncs) + " sync\n";
    if (verbose) {
        for (const control_event& e : r.control) {
            out += control_line(e);
        }
    }
    // Stray writes that found their log full are counted here too, so the number can exceed the
    // missing control events. It is printed even when verbose is off.
    if (r.dropped_log_entries != 0) {
        out += "board:   " + std::to_string(r.dropped_log_entries) +
               " log entries beyond the log limit were not kept\n";
    }

    for (const mark_hit& m : r.marks) {
        out += "board: mark " + m.name + ": ";
        // This tests whether the optional holds a value, not whether it is nonzero: a mark on the
        // very first instruction is a hit after 0 instructions.
        out += m.instruction ? "first reached at " + hex(m.pc) + " after " +
                                   std::to_string(*m.instruction) + " instructions\n"
                             : std::string("not reached\n");
    }
    for (const range_count& c : r.ranges) {
        out += "board: range " + hex(c.range.begin) + " .. " + hex(c.range.end) + ": " +
               std::to_string(c.instructions) + " instructions\n";
    }
    // The count covers every stray write recorded, while the list holds at most the configured log
    // limit, so fewer lines than the count may follow even with verbose on.
    if (r.stray_write_count != 0) {
        out += "board: " + std::to_string(r.stray_write_count) +
               (r.stray_write_count == 1 ? " stray write" : " stray writes") +
               " into watched memory\n";
        constexpr std::size_t shown = 8;
        for (std::size_t i = 0; i < r.stray_writes.size() && (verbose || i < shown); ++i) {
            const stray_write& w = r.stray_writes[i];
            out += "board:   #" + std::to_string(w.instruction) + " " + hex(w.pc) + ": " +
                   std::to_string(w.width) + "-byte store of " + hex(w.value) + " to " +
                   hex(w.address) + " (watch " + w.watch + ")\n";
        }
    }
    return out;
}

} // namespace board
