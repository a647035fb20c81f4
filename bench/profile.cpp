// The boot profile: a boot of the image to the hand-off on an emulator of its
// own with a hook on every instruction, which the board does not offer.
// Instruction classes come from the MIPS32 instruction words, branch outcomes
// from where execution goes after each branch's delay slot, and the parts of
// the decoder from the line tables of the link (the cross addr2line names,
// for each instruction, the chain of inlined functions it belongs to).
#include "bench/profile.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <unicorn/unicorn.h>

#include "boot/layout.h"

namespace profile {
namespace {

// The board's memory map, as far as a boot to the hand-off needs it: RAM at
// physical 0 and the UART, whose line status always reads idle.
constexpr std::uint32_t ram_bytes = 64u << 20;
constexpr std::uint32_t physical_mask = 0x1FFFFFFF;
constexpr std::uint32_t device_page = 0x1E000000;
constexpr std::uint32_t device_page_size = 0x1000;
constexpr std::uint32_t uart_lsr = 0xC00 + 0x14;
constexpr std::uint32_t uart_idle = 0x60;

enum class kind {
    plain,
    branch,        // conditional, with a delay slot
    branch_likely, // conditional; its delay slot runs only when taken
    jump,          // unconditional: j, b, jr
    call,          // jal, jalr, bal: execution comes back after the delay slot
};

struct decoded {
    kind k = kind::plain;
    bool load = false;
    bool store = false;
    bool multiplication = false;
    std::optional<std::uint32_t> target; // of a branch, j or jal
    std::uint32_t reads = 0;             // bit mask of general registers read
};

std::uint32_t bit(std::uint32_t reg)
{
    return reg == 0 ? 0 : 1u << reg;
}

decoded decode(std::uint32_t pc, std::uint32_t w)
{
    decoded d;
    const std::uint32_t op = w >> 26;
    const std::uint32_t rs = (w >> 21) & 31;
    const std::uint32_t rt = (w >> 16) & 31;
    const std::uint32_t funct = w & 63;
    const auto offset = static_cast<std::int32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    const std::uint32_t branch_target = pc + 4 + static_cast<std::uint32_t>(offset * 4);
    switch (op) {
    case 0x00: // SPECIAL
        if (funct == 0x08) {
            d.k = kind::jump;
            d.reads = bit(rs);
        } else if (funct == 0x09) {
            d.k = kind::call;
            d.reads = bit(rs);
        } else if (funct == 0x00 || funct == 0x02 || funct == 0x03) {
            d.reads = bit(rt); // shifts by an immediate
        } else if (funct == 0x0A || funct == 0x0B) {
            d.reads = bit(rs) | bit(rt) | bit((w >> 11) & 31); // movz, movn
        } else if (funct == 0x10 || funct == 0x12 || funct == 0x0F) {
            d.reads = 0; // mfhi, mflo, sync
        } else {
            d.reads = bit(rs) | bit(rt);
            d.multiplication = funct == 0x18 || funct == 0x19;
        }
        break;
    case 0x01: // REGIMM
        d.reads = bit(rs);
        d.target = branch_target;
        if (rt == 0x11 && rs == 0) {
            d.k = kind::call; // bal
        } else if (rt == 0x10 || rt == 0x11) {
            d.k = kind::call;
        } else {
            d.k = rt == 0x02 || rt == 0x03 ? kind::branch_likely : kind::branch;
        }
        break;
    case 0x02:
    case 0x03:
        d.k = op == 0x02 ? kind::jump : kind::call;
        d.target = ((pc + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
        break;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
        d.reads = bit(rs) | ((op & 3) < 2 ? bit(rt) : 0);
        d.target = branch_target;
        if (op == 0x04 && rs == 0 && rt == 0) {
            d.k = kind::jump; // b
        } else {
            d.k = op >= 0x14 ? kind::branch_likely : kind::branch;
        }
        break;
    case 0x0F: // lui
        break;
    case 0x10: // COP0: mtc0 reads rt
        d.reads = ((w >> 21) & 31) == 4 ? bit(rt) : 0;
        break;
    case 0x1C: // SPECIAL2
        d.reads = bit(rs) | bit(rt);
        d.multiplication =
            funct == 0x02 || funct == 0x00 || funct == 0x01 || funct == 0x04 || funct == 0x05;
        break;
    case 0x1F: // SPECIAL3: ext, ins, seb, seh, wsbh
        d.reads = bit(rs) | bit(rt);
        break;
    default:
        if (op >= 0x20 && op <= 0x26) {
            d.load = true;
            d.reads = bit(rs) | (op == 0x22 || op == 0x26 ? bit(rt) : 0);
        } else if (op == 0x30) {
            d.load = true;
            d.reads = bit(rs);
        } else if (op == 0x28 || op == 0x29 || op == 0x2A || op == 0x2B || op == 0x2E ||
                   op == 0x38) {
            d.store = true;
            d.reads = bit(rs) | bit(rt);
        } else {
            d.reads = bit(rs); // I-type arithmetic, cache, pref
        }
        break;
    }
    return d;
}

// The register a multiplication writes; none for mult/multu/madd (HI/LO).
std::optional<std::uint32_t> product_register(std::uint32_t w)
{
    if (w >> 26 == 0x1C && (w & 63) == 0x02) {
        return (w >> 11) & 31;
    }
    return std::nullopt;
}

// Function names of the inlined chain at each address, innermost first.
std::map<std::uint32_t, std::vector<std::string>>
inline_chains(const std::vector<std::uint32_t>& addresses, const std::filesystem::path& link_path,
              const std::string& cross)
{
    // The addresses go to a file beside the link, which is the bench's own.
    const std::string in_name = (link_path.parent_path() / "profile-addresses.txt").string();
    {
        std::ofstream in(in_name);
        for (std::uint32_t a : addresses) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x\n", a);
            in << text;
        }
    }
    const std::string command =
        "'" + cross + "addr2line' -a -f -i -C -e '" + link_path.string() + "' < '" + in_name + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::map<std::uint32_t, std::vector<std::string>> chains;
    if (pipe != nullptr) {
        char line[4096];
        std::uint32_t current = 0;
        bool function_line = false;
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            if (s.rfind("0x", 0) == 0 && s.find(':') == std::string::npos) {
                current = static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
                function_line = true;
                continue;
            }
            if (function_line) {
                const std::string anonymous = "(anonymous namespace)::";
                for (auto at = s.find(anonymous); at != std::string::npos; at = s.find(anonymous)) {
                    s.erase(at, anonymous.size());
                }
                // Template instances come with their return type.
                std::string name = s.substr(0, s.find('('));
                name = name.substr(name.rfind(' ') == std::string::npos ? 0 : name.rfind(' ') + 1);
                chains[current].push_back(name.substr(0, name.find('<')));
            }
            function_line = !function_line;
        }
        pclose(pipe);
    }
    std::remove(in_name.c_str());
    return chains;
}

// The helpers every part is built from; an instruction belongs to the
// innermost function of its chain that is not one of them.
const std::set<std::string> helpers = {
    "rc_normalize",      "rc_decode_bit",          "rc_tree_step",
    "cell_at",           "rc_tree_value",          "state_after_literal",
    "state_after_match", "state_after_long_rep",   "state_after_short_rep",
    "rc_tree_step_bit",  "probability_after_zero",
};

struct run_state {
    std::vector<std::uint32_t> ram;
    std::uint32_t link_address = 0;
    std::uint32_t load_address = 0;
    std::uint32_t kernel_entry = 0;
    std::uint32_t code_words = 0;
    std::vector<decoded> code;
    std::vector<std::uint64_t> counts;
    std::uint64_t instructions = 0;
    // The conditional branch whose outcome is still open, and where it was.
    std::optional<std::uint32_t> branch_at;
    std::uint32_t after_branch = 0;       // instructions run since it
    std::optional<std::uint32_t> product; // register of the last multiplication
    std::uint32_t since_product = 0;
    figures f;
};

void on_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user)
{
    auto& s = *static_cast<run_state*>(user);
    const auto pc = static_cast<std::uint32_t>(address);
    if (pc == s.kernel_entry && s.instructions != 0) {
        uc_emu_stop(uc);
        return;
    }
    ++s.instructions;
    // Start-up runs at the boot monitor's address, the rest at the link
    // address: both are the same words of the image.
    std::uint32_t at = pc - s.link_address;
    if (at >= 4 * s.code_words) {
        at = pc - s.load_address;
    }
    const bool in_code = at < 4 * s.code_words;
    const std::uint32_t link_pc = s.link_address + at;
    if (s.branch_at) {
        ++s.after_branch;
        const std::uint32_t b = *s.branch_at;
        if (s.after_branch == 1 && link_pc == b + 4) {
            // its delay slot
        } else {
            if (link_pc == b + 8) {
                ++s.f.branches_not_taken;
            } else {
                ++s.f.branches_taken;
            }
            s.branch_at.reset();
        }
    }
    if (!in_code) {
        return;
    }
    const decoded& d = s.code[at / 4];
    ++s.counts[at / 4];
    if (s.product) {
        if ((d.reads & bit(*s.product)) != 0) {
            s.f.use_distance[s.since_product] += 1;
            s.product.reset();
        } else if (++s.since_product == 4) {
            s.f.use_distance[4] += 1;
            s.product.reset();
        }
    }
    if (d.multiplication) {
        const std::uint32_t word = s.ram[(pc & 0x1FFFFFFF) / 4];
        if (const auto r = product_register(word)) {
            s.product = *r;
            s.since_product = 0;
        }
    }
    if (d.k == kind::branch || d.k == kind::branch_likely) {
        s.branch_at = link_pc;
        s.after_branch = 0;
    }
}

std::uint64_t on_device_read(uc_engine*, std::uint64_t offset, unsigned, void*)
{
    return offset == uart_lsr ? uart_idle : 0;
}

void on_device_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

} // namespace

figures run(const std::vector<std::uint8_t>& image, std::uint32_t code_end,
            const std::filesystem::path& link_path, const std::string& cross)
{
    auto s = std::make_unique<run_state>();
    s->link_address = layout::link_address;
    s->load_address = layout::load_address;
    s->kernel_entry = layout::kernel_address;
    s->code_words = (code_end - layout::link_address) / 4;
    s->ram.assign(ram_bytes / 4, 0);
    std::memcpy(reinterpret_cast<std::uint8_t*>(s->ram.data()) +
                    (layout::load_address & physical_mask),
                image.data(), image.size());
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; i < s->code_words; ++i) {
        const std::uint32_t a = layout::link_address + 4 * i;
        s->code.push_back(decode(a, s->ram[((layout::load_address & physical_mask) / 4) + i]));
        addresses.push_back(a);
    }
    s->counts.assign(s->code_words, 0);

    uc_engine* uc = nullptr;
    auto check = [&](uc_err e, const char* what) {
        if (e != UC_ERR_OK) {
            if (uc != nullptr) {
                uc_close(uc);
            }
            throw std::runtime_error(std::string("kestrin-bench: profile: ") + what + ": " +
                                     uc_strerror(e));
        }
    };
    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc),
          "cannot open the emulator");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC), "cannot select the 24Kc core");
    check(uc_mem_map_ptr(uc, 0, ram_bytes, UC_PROT_ALL, s->ram.data()), "cannot map RAM");
    check(uc_mmio_map(uc, device_page, device_page_size, on_device_read, nullptr, on_device_write,
                      nullptr),
          "cannot map the UART");
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), s.get(), 1, 0),
          "cannot hook instructions");
    check(uc_emu_start(uc, layout::load_address, 0, 0, 0), "the boot failed");
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
    uc_close(uc);
    if (pc != layout::kernel_address || s->instructions == 0) {
        throw std::runtime_error("kestrin-bench: profile: the boot stopped short of the kernel");
    }

    figures& f = s->f;
    f.instructions = s->instructions;
    const auto chains = inline_chains(addresses, link_path, cross);
    for (std::uint32_t i = 0; i < s->code_words; ++i) {
        const std::uint64_t n = s->counts[i];
        if (n == 0) {
            continue;
        }
        f.counts[addresses[i]] = n;
        const decoded& d = s->code[i];
        f.loads += d.load ? n : 0;
        f.stores += d.store ? n : 0;
        std::string part = "(no line table)";
        if (const auto it = chains.find(addresses[i]); it != chains.end()) {
            for (const std::string& name : it->second) {
                if (helpers.count(name) == 0) {
                    part = name;
                    break;
                }
            }
        }
        figures::part& p = f.parts[part];
        p.instructions += n;
        if (d.multiplication) {
            f.multiplications += n;
            p.multiplications += n;
        }
    }
    return f;
}

std::string format(const figures& f, std::uint32_t output_bytes)
{
    const double n = output_bytes;
    std::string out;
    char line[256];
    out += "| part | instr/B | instr. per adaptive decision |\n|---|---:|---:|\n";
    std::uint64_t rest = 0;
    for (const auto& [name, p] : f.parts) {
        if (p.instructions / n < 0.005) {
            rest += p.instructions;
            continue;
        }
        if (p.multiplications != 0) {
            std::snprintf(line, sizeof line, "| %s | %.2f | %.1f |\n", name.c_str(),
                          p.instructions / n,
                          static_cast<double>(p.instructions) / p.multiplications);
        } else {
            std::snprintf(line, sizeof line, "| %s | %.2f | |\n", name.c_str(), p.instructions / n);
        }
        out += line;
    }
    std::snprintf(line, sizeof line, "| everything else | %.2f | |\n", rest / n);
    out += line;
    std::snprintf(line, sizeof line, "| whole boot | %.2f | |\n\n", f.instructions / n);
    out += line;
    out += "| per output byte | |\n|---|---:|\n";
    auto row = [&](const char* what, std::uint64_t v) {
        std::snprintf(line, sizeof line, "| %s | %.2f |\n", what, v / n);
        out += line;
    };
    row("loads", f.loads);
    row("stores", f.stores);
    row("conditional branches taken", f.branches_taken);
    row("conditional branches not taken", f.branches_not_taken);
    row("multiplications", f.multiplications);
    for (const auto& [distance, count] : f.use_distance) {
        std::snprintf(line, sizeof line,
                      distance < 4
                          ? "| multiplications whose product is read %u instructions later "
                            "| %.2f |\n"
                          : "| multiplications whose product is read %u or more "
                            "instructions later | %.2f |\n",
                      distance, count / n);
        out += line;
    }
    return out;
}

} // namespace profile
