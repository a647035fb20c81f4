// Setting the board up: the 24Kc core, RAM and the UART in the memory map,
// every hook the configuration asks for, and the memory fills.
#include "board/machine.h"

#include <string>

namespace board {

// The hooks are given this and pointers into its vectors, so a machine must stay at one address
// for as long as the emulator can call them. Any step that fails throws.
board::machine::machine(config c) : cfg(std::move(c))
{
    if (cfg.ram_mib == 0 || cfg.ram_mib > max_ram_mib) {
        throw std::invalid_argument("board: RAM of " + std::to_string(cfg.ram_mib) +
                                    " MiB; it must be 1 to " + std::to_string(max_ram_mib) +
                                    " MiB (below the devices at physical 0x1E000000)");
    }
    // The limit of 480 MiB is 0x1E000000 bytes, so the product fits in 32 bits.
    ram_bytes = cfg.ram_mib * mib;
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
    // Comes before the mappings, because Unicorn takes a CPU model only until the engine is
    // initialised, which mapping memory does.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC), "cannot select the 24Kc core");
    // The emulator works directly on this buffer, so ram must not be resized from here on. It is
    // also why fills and the loaded image, written from the host side, are seen by the core.
    check(uc_mem_map_ptr(uc, 0, ram_bytes, UC_PROT_ALL, ram.data()), "cannot map RAM");
    check(uc_mmio_map(uc, device_page, device_page_size, hooks::on_device_read, this,
                      hooks::on_device_write, this),
          "cannot map the UART");

    // The counting hook comes first, so the hooks after it see this
    // instruction already counted.
    uc_hook h;
    // A begin above the end (1, 0) is Unicorn's way to hook every address; the exception and fault
    // hooks below use it too.
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hooks::on_instruction), this, 1,
                      0),
          "cannot hook instructions");
    // Sized once before the loop, since each hook keeps a pointer to its element and growth would
    // move them.
    mark_hooks.resize(cfg.marks.size());
    for (std::size_t i = 0; i < cfg.marks.size(); ++i) {
        // Added even for an empty range, so that index i means the same mark in cfg.marks,
        // res.marks and mark_hooks.
        res.marks.push_back(mark_hit{cfg.marks[i].name, cfg.marks[i].range, std::nullopt, 0});
        const address_range& r = cfg.marks[i].range;
        mark_hooks[i] = counted_hook{this, i, 0};
        // An empty range must get no hook: its end - 1 would lie below begin, which Unicorn takes
        // as every address. The - 1 is there because Unicorn's end is inclusive and the range's is
        // not.
        if (r.end > r.begin) {
            check(uc_hook_add(uc, &mark_hooks[i].handle, UC_HOOK_CODE,
                              reinterpret_cast<void*>(hooks::on_mark), &mark_hooks[i], r.begin,
                              r.end - 1),
                  "cannot hook a mark");
        }
    }
    range_hooks.resize(cfg.count_ranges.size());
    for (std::size_t i = 0; i < cfg.count_ranges.size(); ++i) {
        const address_range& r = cfg.count_ranges[i];
        res.ranges.push_back(range_count{r, 0});
        range_hooks[i] = counted_hook{this, i, 0};
        // The same guard as for marks; an empty range keeps its entry with a count of 0.
        if (r.end > r.begin) {
            check(uc_hook_add(uc, &range_hooks[i].handle, UC_HOOK_CODE,
                              reinterpret_cast<void*>(hooks::on_range), &range_hooks[i], r.begin,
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
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hooks::on_uncached_load),
                      this, kseg1_base, kseg1_base + ram_bytes - 1),
          "cannot hook uncached loads");
    // One span covers both views and the addresses between them. on_store drops those whose
    // physical address is beyond RAM.
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hooks::on_store), this,
                      kseg0_base, kseg1_base + ram_bytes - 1),
          "cannot hook stores");
    check(
        uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hooks::on_exception), this, 1, 0),
        "cannot hook exceptions");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hooks::on_bad_memory),
                      this, 1, 0),
          "cannot hook memory faults");
    check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID,
                      reinterpret_cast<void*>(hooks::on_invalid_instruction), this, 1, 0),
          "cannot hook invalid instructions");

    // Fills run in the configured order, so a later one wins where they overlap, and the image,
    // loaded after construction, overwrites them.
    for (const fill& f : cfg.fills) {
        if (f.address % 4 != 0 || f.length % 4 != 0) {
            throw std::invalid_argument("board: fill at " + hex(f.address) +
                                        " must be whole words");
        }
        const std::uint32_t p = physical(f.address, f.length);
        // ram holds words: physical 0x1000 with length 0x20 fills words 0x400 to 0x407.
        std::fill_n(ram.begin() + p / 4, f.length / 4, f.pattern);
    }
}

// A store hook on each view of the range, and the hook that arms them.
void board::machine::add_write_watch(std::size_t index)
{
    const write_watch& ww = cfg.write_watches[index];
    const address_range& r = ww.range;
    // Comparing the top three bits of the first and last byte refuses a range that crosses from
    // one view to the other. Using end - 1 lets a range run up to the very end of kseg0, where end
    // is 0xA0000000.
    if (r.end <= r.begin || !in_kseg01(r.begin) || (r.begin >> 29) != ((r.end - 1) >> 29)) {
        throw std::invalid_argument("board: write watch " + ww.name + " " + hex(r.begin) + " .. " +
                                    hex(r.end) +
                                    " must be a non-empty range inside kseg0 or inside kseg1");
    }
    watch_hook& w = watch_hooks[index];
    w.m = this;
    w.index = index;
    w.begin = r.begin & kseg_mask;
    // Masking the last byte and then adding 1 keeps end above begin; masking an end of 0xA0000000
    // itself would give 0.
    w.end = ((r.end - 1) & kseg_mask) + 1;
    w.armed = !ww.armed_at;
    // A word store that starts up to 3 bytes below the range still reaches into it.
    constexpr std::uint32_t straddle = 3;
    // A begin of 0x1000 hooks from 0xFFD; a begin below 3 hooks from 0 instead of wrapping.
    const std::uint32_t first = w.begin >= straddle ? w.begin - straddle : 0;
    // Both views reach the same bytes, so a watch given in kseg0 also sees uncached stores, and
    // the other way round.
    for (const std::uint32_t view : {kseg0_base, kseg1_base}) {
        uc_hook handle;
        if (uc_hook_add(uc, &handle, UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(hooks::on_watched_store), &w, view | first,
                        view | (w.end - 1)) != UC_ERR_OK) {
            throw std::runtime_error("board: cannot hook stores for write watch " + ww.name);
        }
    }
    // Begin and end are equal, so the arming hook runs at that one instruction only.
    if (ww.armed_at &&
        uc_hook_add(uc, &w.arm_handle, UC_HOOK_CODE, reinterpret_cast<void*>(hooks::on_arm_watch),
                    &w, *ww.armed_at, *ww.armed_at) != UC_ERR_OK) {
        throw std::runtime_error("board: cannot hook the arming of write watch " + ww.name);
    }
}

// Holding the machine by pointer keeps its address fixed, as the hooks need.
board::board(config cfg) : m_(std::make_unique<machine>(std::move(cfg))) {}

// Defined where machine is a complete type, which unique_ptr needs to delete it.
board::~board() = default;

} // namespace board
