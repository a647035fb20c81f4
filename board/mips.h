// MIPS32 instruction fields and the few encodings the board watches for:
// control instructions (cache, sync, ehb, coprocessor-0 writes) and branches to
// themselves. Internal to the board.
#pragma once

#include <cstdint>

namespace board::mips {

constexpr std::uint32_t opcode(std::uint32_t w)
{
    return w >> 26;
}
constexpr std::uint32_t rs(std::uint32_t w)
{
    return (w >> 21) & 31;
}
constexpr std::uint32_t rt(std::uint32_t w)
{
    return (w >> 16) & 31;
}
constexpr std::uint32_t rd(std::uint32_t w)
{
    return (w >> 11) & 31;
}
constexpr std::uint32_t funct(std::uint32_t w)
{
    return w & 0x3F;
}
// The select field of mtc0 / mfc0.
constexpr std::uint32_t sel(std::uint32_t w)
{
    return w & 7;
}
constexpr std::uint32_t simm(std::uint32_t w)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w)));
}

constexpr std::uint32_t op_special = 0x00;
constexpr std::uint32_t op_j = 0x02;
constexpr std::uint32_t op_jal = 0x03;
constexpr std::uint32_t op_beq = 0x04;
constexpr std::uint32_t op_cop0 = 0x10;
constexpr std::uint32_t op_cache = 0x2F;
constexpr std::uint32_t funct_jr = 0x08;
constexpr std::uint32_t funct_jalr = 0x09;
constexpr std::uint32_t funct_sync = 0x0F;
constexpr std::uint32_t ehb_word = 0x000000C0; // sll $0, $0, 3
constexpr std::uint32_t eret_word = 0x42000018;
// jr.hb and jalr.hb: jr or jalr with the hint bit 10 set.
constexpr std::uint32_t jump_hb_mask = 0xFC00043E;
constexpr std::uint32_t jump_hb_bits = 0x00000408;

// beq, bne, blez, bgtz (opcodes 4 to 7) with offset -1: a branch to itself.
constexpr std::uint32_t self_branch_mask = 0xF000FFFF;
constexpr std::uint32_t self_branch_bits = 0x1000FFFF;

// mtc0 rt, rd, sel: COP0 with rs = MT (4).
constexpr std::uint32_t mtc0_mask = 0xFFE00000;
constexpr std::uint32_t mtc0_bits = 0x40800000;
// di / ei rt: MFMC0 with the fixed bits of rd = 12 (Status); bit 5 tells ei.
constexpr std::uint32_t mfmc0_mask = 0xFFE0FFDF;
constexpr std::uint32_t mfmc0_bits = 0x41606000;
constexpr std::uint32_t mfmc0_ei_bit = 0x20;
// COP0 with the CO bit: eret, wait, the TLB operations.
constexpr std::uint32_t cop0_co_mask = 0xFE000000;
constexpr std::uint32_t cop0_co_bits = 0x42000000;
constexpr std::uint32_t wait_word = 0x42000020;

// Opcodes whose instructions get a second look (besides the self-branch and
// SPECIAL patterns): one shift-and-test in the per-instruction hook.
constexpr std::uint64_t watched_opcodes =
    (std::uint64_t{1} << op_j) | (std::uint64_t{1} << op_cop0) | (std::uint64_t{1} << op_cache);

// True for the rare instructions the board records or checks; false for
// nearly everything, cheaply.
inline bool worth_a_look(std::uint32_t w)
{
    const std::uint32_t op = opcode(w);
    if (op == op_special) {
        return funct(w) == funct_sync || w == ehb_word || (w & jump_hb_mask) == jump_hb_bits;
    }
    return ((watched_opcodes >> op) & 1) != 0 || (w & self_branch_mask) == self_branch_bits;
}

// Where j or jal at address `at` goes: its 256 MiB region, the delay slot's.
constexpr std::uint32_t jump_target(std::uint32_t at, std::uint32_t w)
{
    return ((at + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
}

// sll $0, rt, sa (nop, ssnop, ehb): changes nothing a branch condition reads.
constexpr bool is_no_op(std::uint32_t w)
{
    return (w & 0xFC00F83F) == 0;
}

// The load and store opcodes, for naming a data fault's address.
constexpr bool is_load_or_store(std::uint32_t w)
{
    const std::uint32_t op = opcode(w);
    return (op >= 0x20 && op <= 0x2F) || (op >= 0x30 && op <= 0x3F && op != 0x33 && op != 0x37);
}

} // namespace board::mips
