// A few MIPS32 instruction encoders and a minimal ELF writer, so the board's
// tests build their own tiny programs without a cross toolchain.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace asm_mips {

// Register numbers.
constexpr std::uint32_t zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7;
constexpr std::uint32_t t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t9 = 25, sp = 29;
constexpr std::uint32_t ra = 31;

// Coprocessor-0 register numbers.
constexpr std::uint32_t cp0_count = 9, cp0_compare = 11, cp0_status = 12, cp0_cause = 13;
constexpr std::uint32_t cp0_watchlo = 18, cp0_watchhi = 19;

// Only the immediate is masked, so register numbers must stay within 0 to 31 and op within 0 to
// 63, or they spill into neighbouring fields.
constexpr std::uint32_t i_type(std::uint32_t op, std::uint32_t rs, std::uint32_t rt,
                               std::uint32_t imm)
{
    // A negative immediate arrives as a 32-bit two's complement value; without the mask its upper
    // ones would overwrite op, rs and rt. addiu(a1, a1, -1) comes out as 0x24A5FFFF.
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr std::uint32_t r_type(std::uint32_t rs, std::uint32_t rt, std::uint32_t rd,
                               std::uint32_t sa, std::uint32_t funct)
{
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}

constexpr std::uint32_t nop = 0;
constexpr std::uint32_t ehb = 0x000000C0;
// break is a C++ keyword, and sync, syscall and wait are POSIX function names; the underscore
// keeps these four usable after a using namespace.
constexpr std::uint32_t sync_ = 0x0000000F;
constexpr std::uint32_t syscall_ = 0x0000000C;
constexpr std::uint32_t break_ = 0x0000000D;
constexpr std::uint32_t wait_ = 0x42000020;
constexpr std::uint32_t b_self = 0x1000FFFF; // b . (beq $0, $0, -1)

constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm)
{
    return i_type(0x09, rs, rt, static_cast<std::uint32_t>(imm));
}
// The CPU zero-extends this immediate but sign-extends addiu's; li depends on that.
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm)
{
    return i_type(0x0D, rs, rt, imm);
}
constexpr std::uint32_t xori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm)
{
    return i_type(0x0E, rs, rt, imm);
}
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm)
{
    return i_type(0x0F, 0, rt, imm);
}
// Loads and stores take their operands in assembler order, rt, off(base), while i_type wants the
// base first. off must lie within -32768 to 32767, since higher bits are cut silently.
constexpr std::uint32_t lb(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x20, base, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t lh(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x21, base, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t lw(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x23, base, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t sb(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x28, base, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t sh(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x29, base, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t sw(std::uint32_t rt, std::int32_t off, std::uint32_t base)
{
    return i_type(0x2B, base, rt, static_cast<std::uint32_t>(off));
}
// The operation number sits in the rt field, so it must fit five bits.
constexpr std::uint32_t cache(std::uint32_t op, std::int32_t off, std::uint32_t base)
{
    return i_type(0x2F, base, op, static_cast<std::uint32_t>(off));
}
// Branch offsets count instructions from the delay slot.
constexpr std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::int32_t off)
{
    // Offset 0 is the delay slot, 1 the instruction after it and -1 the branch itself, as in
    // b_self.
    return i_type(0x04, rs, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t off)
{
    return i_type(0x05, rs, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bal(std::int32_t off)
{
    // This is bgezal on $0: zero is never negative, so the branch is always taken and links
    // through ra.
    return i_type(0x01, 0, 0x11, static_cast<std::uint32_t>(off));
}
// The word holds only bits 27 to 2 of the target; the CPU takes the top four from the delay slot's
// address, so both must lie in one 256 MiB region. j(0x80001020) gives 0x08000408.
constexpr std::uint32_t j(std::uint32_t target)
{
    return 0x02u << 26 | ((target >> 2) & 0x03FFFFFF);
}
constexpr std::uint32_t jal(std::uint32_t target)
{
    return 0x03u << 26 | ((target >> 2) & 0x03FFFFFF);
}
constexpr std::uint32_t jr(std::uint32_t rs)
{
    return r_type(rs, 0, 0, 0, 0x08);
}
// jr.hb and jalr.hb: the jumps with an instruction hazard barrier.
constexpr std::uint32_t jr_hb(std::uint32_t rs)
{
    // The same hint that jalr_hb passes as sa: 0x10 << 6 = 0x400.
    return jr(rs) | 0x400;
}
constexpr std::uint32_t jalr_hb(std::uint32_t rd, std::uint32_t rs)
{
    return r_type(rs, 0, rd, 0x10, 0x09);
}
constexpr std::uint32_t or_(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt)
{
    return r_type(rs, rt, rd, 0, 0x25);
}
// The constant is the coprocessor-0 opcode with 4 in the rs field, where mfc0 has 0. sel is not
// masked and must be 0 to 7.
constexpr std::uint32_t mtc0(std::uint32_t rt, std::uint32_t rd, std::uint32_t sel = 0)
{
    return 0x40800000u | rt << 16 | rd << 11 | sel;
}
constexpr std::uint32_t mfc0(std::uint32_t rt, std::uint32_t rd, std::uint32_t sel = 0)
{
    return 0x40000000u | rt << 16 | rd << 11 | sel;
}

// lui + ori: any 32-bit value in two instructions.
inline void li(std::vector<std::uint32_t>& code, std::uint32_t rt, std::uint32_t value)
{
    // Both instructions are emitted even for small values, so callers can count on two words when
    // they derive addresses from code.size().
    code.push_back(lui(rt, value >> 16));
    code.push_back(ori(rt, rt, value & 0xFFFF));
}

inline std::vector<std::uint8_t> to_bytes(std::span<const std::uint32_t> words)
{
    std::vector<std::uint8_t> b(words.size() * 4);
    // The words keep the host's byte order, so they come out little-endian only on a little-endian
    // host.
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

// Program header fields of the minimal ELF file below.
struct segment {
    std::uint32_t type = 1; // PT_LOAD
    std::uint32_t vaddr = 0x80001000;
    std::uint32_t memsz_extra = 0; // memory size beyond the file bytes
};

// Leaves room for six program headers: 52 + 6 * 32 = 244 bytes, and a seventh would end at 276,
// past 0x100.
constexpr std::uint32_t elf_data_offset = 0x100;

// An ELF32 little-endian MIPS executable: header, program headers, then the
// code at elf_data_offset, which every segment carries.
inline std::vector<std::uint8_t> elf_file(std::span<const std::uint32_t> code, std::uint32_t entry,
                                          std::vector<segment> segments = {segment{}})
{
    // Header fields not written below, such as the section table's, stay zero.
    std::vector<std::uint8_t> f(elf_data_offset, 0);
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        f[at] = static_cast<std::uint8_t>(v);
        f[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    put16(16, 2); // ET_EXEC
    put16(18, 8); // EM_MIPS
    put32(20, 1); // EV_CURRENT
    put32(24, entry);
    put32(28, 52); // program headers right after the header
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<std::uint32_t>(segments.size()));
    const auto size = static_cast<std::uint32_t>(code.size() * 4);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::size_t ph = 52 + 32 * i;
        put32(ph + 0, segments[i].type);
        // Several segments load the same file bytes, each at its own vaddr.
        put32(ph + 4, elf_data_offset);
        put32(ph + 8, segments[i].vaddr);
        put32(ph + 12, segments[i].vaddr);
        put32(ph + 16, size);
        // A memory size above the file size asks the loader for a zero-filled tail.
        put32(ph + 20, size + segments[i].memsz_extra);
        put32(ph + 24, 5); // read, execute
        put32(ph + 28, 4);
    }
    const auto bytes = to_bytes(code);
    // f is still exactly elf_data_offset long here, so the code lands where each p_offset points.
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
}

} // namespace asm_mips
