// Faults: the processor's exceptions, accesses to unmapped memory and
// invalid instructions, each named with the pc and, when known, the address.
#include <string>

#include "board/machine.h"
#include "board/mips.h"

namespace board {
namespace {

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

constexpr bool is_address_exception(std::uint32_t intno)
{
    return intno == exception::adel || intno == exception::ades || intno == exception::tlb_load ||
           intno == exception::tlb_store;
}

} // namespace

namespace hooks {

void on_exception(uc_engine*, std::uint32_t intno, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    std::string cause = exception_name(intno);
    std::optional<std::uint32_t> address;
    std::uint32_t at = m.pc;
    if (is_address_exception(intno)) {
        const std::uint32_t w = m.fetch(m.pc);
        if (m.count > 0 && mips::is_load_or_store(w)) {
            address = m.gpr(mips::rs(w)) + mips::simm(w);
        } else {
            // The next instruction could not be fetched; the last one that ran
            // is usually the delay slot of the jump that went there.
            cause += " on instruction fetch after pc " + hex(m.pc);
            address = m.jump_target_of_delay_slot(m.pc);
            if (address) {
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
        at = a;
        break;
    }
    m.fault(at, what, a);
    return false;
}

bool on_invalid_instruction(uc_engine*, void* user)
{
    auto& m = *static_cast<board::machine*>(user);
    m.fault(m.pc, "invalid instruction " + hex(m.fetch(m.pc)), std::nullopt);
    return false;
}

} // namespace hooks

// When the instruction at slot sits in the delay slot of a jump, where that
// jump went (read now, which holds unless the slot changed the register).
std::optional<std::uint32_t> board::machine::jump_target_of_delay_slot(std::uint32_t slot)
{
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

} // namespace board
