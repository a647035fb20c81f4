// What the board does with cache instructions: the record of walks and
// pairing for the report, and the cache model fed by loads, stores and
// fetches, whose findings stop the run.
#include "board/machine.h"

namespace board {

namespace hooks {

void on_uncached_load(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    const auto a = static_cast<std::uint32_t>(address);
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
    if (p >= m.ram_bytes) {
        return;
    }
    if ((a >> 29) == (kseg0_base >> 29)) {
        m.caches.cached_store(p);
    } else {
        m.caches.uncached_store(p, static_cast<unsigned>(size), static_cast<std::uint32_t>(value));
    }
}

} // namespace hooks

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
    c.strictly_paired = false;
    wb_pending = false;
    walk_open = false;
}

// A stale fetch faults the instruction: it counts, as one that raises an
// exception does.
void board::machine::fetch_fault(std::uint32_t at, cache_problem problem)
{
    pc = at;
    ++count;
    coherence_fault(problem, at);
}

void board::machine::coherence_fault(cache_problem problem, std::uint32_t address)
{
    const cache_fault f{problem, pc, address, address & ~(cache_model::line_bytes - 1)};
    res.coherence.fault = f;
    const std::string cause = describe(res.coherence);
    res.fault = fault_info{cause, address};
    stop(stop_kind::fault, pc, "fault at pc " + hex(pc) + ": " + cause);
}

} // namespace board
