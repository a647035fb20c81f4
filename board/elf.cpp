// ELF32 checks for the boot monitor: only what a board that loads one segment
// and jumps needs, each refusal a one-line reason.
#include "board/elf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <elf.h>

// The file's fields are little-endian, read straight into the system's structures.
static_assert(std::endian::native == std::endian::little);
// The copies below and the sizes written out in the messages (52 and 32) rely on these.
static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32);

namespace board::elf {
namespace {

// Returns false so that a check can set the error and leave parse in one statement.
bool refuse(std::string& error, std::string_view name, const std::string& why)
{
    error = std::string(name) + ": " + why;
    return false;
}

} // namespace

// The order of the checks matters, as later ones use fields that earlier ones have made readable.
// out is filled before the last checks, so its contents mean something only when the result is
// true.
bool parse(std::span<const std::uint8_t> f, std::string_view name, segment& out, std::string& error)
{
    // Comes before the magic test, where comparing zero bytes would count as a match.
    if (f.empty()) {
        return refuse(error, name, "empty file");
    }
    // A file shorter than the magic but agreeing with it is a cut-off ELF file.
    if (std::memcmp(f.data(), ELFMAG, std::min<std::size_t>(f.size(), SELFMAG)) != 0) {
        return refuse(error, name, "not an ELF file (no ELF magic)");
    }
    if (f.size() < sizeof(Elf32_Ehdr)) {
        return refuse(error, name,
                      "truncated ELF header (" + std::to_string(f.size()) + " of 52 bytes)");
    }
    Elf32_Ehdr h;
    // Copied rather than cast, because the span promises no alignment for the structure.
    std::memcpy(&h, f.data(), sizeof h);
    if (h.e_ident[EI_CLASS] != ELFCLASS32) {
        return refuse(error, name,
                      "not a 32-bit ELF file (class " + std::to_string(h.e_ident[EI_CLASS]) + ")");
    }
    if (h.e_ident[EI_DATA] != ELFDATA2LSB) {
        return refuse(error, name,
                      "not a little-endian ELF file (data encoding " +
                          std::to_string(h.e_ident[EI_DATA]) + ")");
    }
    if (h.e_machine != EM_MIPS) {
        return refuse(error, name,
                      "not a MIPS ELF file (machine " + std::to_string(h.e_machine) + ")");
    }
    if (h.e_type != ET_EXEC) {
        return refuse(error, name,
                      "not an executable ELF file (type " + std::to_string(h.e_type) + ")");
    }
    if (h.e_phnum == 0) {
        return refuse(error, name, "no loadable segment (no program headers)");
    }
    // The loop below steps by the structure's size, so any other entry size would misread the
    // table.
    if (h.e_phentsize != sizeof(Elf32_Phdr)) {
        return refuse(error, name,
                      "program header size " + std::to_string(h.e_phentsize) + ", expected 32");
    }
    // The subtraction is reached only when e_phoff is within the file, and dividing avoids an
    // overflowing product. With 116 bytes and e_phoff 52, 64 bytes remain, room for two headers.
    if (h.e_phoff > f.size() || (f.size() - h.e_phoff) / sizeof(Elf32_Phdr) < h.e_phnum) {
        return refuse(error, name, "truncated program header table");
    }

    unsigned loads = 0;
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, f.data() + h.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        // Counting goes on past the first match so that the message can give the total. Each match
        // overwrites out, which is right only because any count but one is refused below.
        ++loads;
        out.offset = ph.p_offset;
        out.vaddr = ph.p_vaddr;
        out.filesz = ph.p_filesz;
        out.memsz = ph.p_memsz;
    }
    if (loads == 0) {
        return refuse(error, name, "no loadable segment");
    }
    if (loads > 1) {
        return refuse(error, name,
                      std::to_string(loads) + " loadable segments; the board loads exactly one");
    }
    // machine::place zeroes memsz - filesz bytes, a difference that would wrap if this did not
    // hold.
    if (out.filesz > out.memsz) {
        return refuse(error, name,
                      "segment file size " + std::to_string(out.filesz) +
                          " exceeds its memory size " + std::to_string(out.memsz));
    }
    // Written as a subtraction because offset + filesz can wrap in 32 bits: 0xFFFFFFF0 + 0x20 is
    // 0x10.
    if (out.offset > f.size() || f.size() - out.offset < out.filesz) {
        return refuse(error, name,
                      "truncated segment (file ends before its " + std::to_string(out.filesz) +
                          " bytes)");
    }
    // Passed on as read; load_elf compares it with the segment when the image is to start
    // elsewhere.
    out.entry = h.e_entry;
    return true;
}

} // namespace board::elf
