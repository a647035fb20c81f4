// Knowing a file by its first bytes: ELF, a legacy U-Boot image, xz, gzip,
// zstd and LZMA streams. A magic of four bytes or more, with the header
// fields that must follow it where the format has them, is taken as
// certain; no raw MIPS kernel starts that way, as none starts with a
// coprocessor 1 instruction (the ELF magic's first word) or jumps through
// a gzip header. An LZMA header has no magic at all, so a file is called a
// stream only when it decodes as one to its last byte.
#include "tools/formats.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <lzma.h>

#include "boot/layout.h"
#include "tools/bytes.h"
#include "tools/elf_read.h"
#include "tools/errors.h"
#include "tools/stream.h"

namespace pack::formats {
namespace {

using magic = std::span<const std::uint8_t>;

bool starts_with(std::span<const std::uint8_t> file, magic m)
{
    return file.size() >= m.size() && std::equal(m.begin(), m.end(), file.begin());
}

// Compressed files that are known by their magic, with the command that
// unpacks each: the formats a Linux kernel is compressed in.
struct compression {
    magic m;
    const char* what;
    const char* unpack;
    // What must follow the magic, where it is short.
    bool (*then)(std::span<const std::uint8_t> file) = nullptr;
};
constexpr std::uint8_t xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// The two magic bytes and the one compression method gzip has, deflate.
constexpr std::uint8_t gzip_magic[] = {0x1F, 0x8B, 0x08};
constexpr std::uint8_t zstd_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
// "BZh", then the block size as a digit from 1 to 9, then the first
// block's magic (the digits of pi) or, for an empty file, the end's.
constexpr std::uint8_t bzip2_magic[] = {'B', 'Z', 'h'};
constexpr std::size_t bzip2_block_offset = 4;
constexpr std::uint8_t bzip2_block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr std::uint8_t bzip2_end[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
bool bzip2_follows(std::span<const std::uint8_t> file)
{
    if (file.size() < bzip2_block_offset + sizeof bzip2_block || file[3] < '1' || file[3] > '9') {
        return false;
    }
    const auto block = file.subspan(bzip2_block_offset);
    return starts_with(block, bzip2_block) || starts_with(block, bzip2_end);
}
constexpr std::uint8_t lz4_magic[] = {0x04, 0x22, 0x4D, 0x18};
// lz4 -l, the legacy format that the kernel's own build writes.
constexpr std::uint8_t lz4_legacy_magic[] = {0x02, 0x21, 0x4C, 0x18};
const compression compressions[] = {
    {xz_magic, "an .xz file", "xz -d"},
    {gzip_magic, "a gzip file", "gzip -d"},
    {zstd_magic, "a zstd file", "zstd -d"},
    {bzip2_magic, "a bzip2 file", "bzip2 -d", bzip2_follows},
    {lz4_magic, "an lz4 file", "lz4 -d"},
    {lz4_legacy_magic, "an lz4 file (legacy format)", "lz4 -d"},
};

const compression* compressed(std::span<const std::uint8_t> file)
{
    for (const compression& c : compressions) {
        if (starts_with(file, c.m) && (c.then == nullptr || c.then(file))) {
            return &c;
        }
    }
    return nullptr;
}

// ELF: the magic, then an identification that names a class, a byte order
// and version 1.
constexpr std::uint8_t elf_magic[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};

bool elf_identified(std::span<const std::uint8_t> file)
{
    return starts_with(file, elf_magic) && file.size() >= EI_NIDENT &&
           (file[EI_CLASS] == ELFCLASS32 || file[EI_CLASS] == ELFCLASS64) &&
           (file[EI_DATA] == ELFDATA2LSB || file[EI_DATA] == ELFDATA2MSB) &&
           file[EI_VERSION] == EV_CURRENT;
}

// e_type and e_machine follow the identification in both classes.
constexpr std::size_t elf_type_offset = offsetof(Elf32_Ehdr, e_type);
constexpr std::size_t elf_machine_offset = offsetof(Elf32_Ehdr, e_machine);

std::uint16_t elf_half(std::span<const std::uint8_t> file, std::size_t at)
{
    const std::uint16_t le = get16(file, at);
    return file[EI_DATA] == ELFDATA2LSB ? le : static_cast<std::uint16_t>(le >> 8 | le << 8);
}

bool elf_is_loaders_own_kind(std::span<const std::uint8_t> file)
{
    return file.size() >= sizeof(Elf32_Ehdr) && file[EI_CLASS] == ELFCLASS32 &&
           file[EI_DATA] == ELFDATA2LSB && elf_half(file, elf_machine_offset) == EM_MIPS;
}

// "for x86-64 (64-bit, big-endian)"
std::string elf_target(std::span<const std::uint8_t> file)
{
    static const struct {
        std::uint16_t machine;
        const char* name;
    } machines[] = {{EM_MIPS, "MIPS"},   {EM_386, "i386"},        {EM_X86_64, "x86-64"},
                    {EM_ARM, "ARM"},     {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"},
                    {EM_PPC, "PowerPC"}, {EM_PPC64, "PowerPC64"}};
    std::string name;
    if (file.size() >= elf_machine_offset + 2) {
        const std::uint16_t machine = elf_half(file, elf_machine_offset);
        name = "machine " + std::to_string(machine);
        for (const auto& m : machines) {
            if (m.machine == machine) {
                name = m.name;
            }
        }
    } else {
        name = "an unknown machine";
    }
    return "for " + name + " (" + (file[EI_CLASS] == ELFCLASS32 ? "32" : "64") + "-bit, " +
           (file[EI_DATA] == ELFDATA2LSB ? "little" : "big") + "-endian)";
}

const char* objcopy = "mipsel-linux-gnu-objcopy -O binary";

// Where a raw image made from a 32-bit little-endian MIPS ELF file would
// have to run: objcopy -O binary starts it at the lowest allocated section
// with bytes in the file, which is the loader's load address only if the
// file was linked for it.
// is: what the file is said to be; then: what follows where a raw image
// made from it may run.
std::string elf_kernel_refusal(std::span<const std::uint8_t> file, const std::string& is,
                               const char* then)
{
    const std::uint32_t entry = get32(file, offsetof(Elf32_Ehdr, e_entry));
    const std::uint32_t shoff = get32(file, offsetof(Elf32_Ehdr, e_shoff));
    const std::uint16_t shentsize = get16(file, offsetof(Elf32_Ehdr, e_shentsize));
    const std::uint16_t shnum = get16(file, offsetof(Elf32_Ehdr, e_shnum));
    const std::uint32_t phoff = get32(file, offsetof(Elf32_Ehdr, e_phoff));
    const std::uint16_t phentsize = get16(file, offsetof(Elf32_Ehdr, e_phentsize));
    const std::uint16_t phnum = get16(file, offsetof(Elf32_Ehdr, e_phnum));
    const auto table_fits = [&](std::uint64_t offset, std::uint16_t entry_size, std::uint16_t count,
                                std::size_t wanted) {
        return count != 0 && entry_size == wanted &&
               offset + std::uint64_t{entry_size} * count <= file.size();
    };

    std::optional<std::uint32_t> lowest;
    const auto take = [&](std::uint32_t address) {
        lowest = std::min(lowest.value_or(address), address);
    };
    if (table_fits(shoff, shentsize, shnum, sizeof(Elf32_Shdr))) {
        for (std::uint32_t i = 0; i < shnum; ++i) {
            const std::size_t s = shoff + i * sizeof(Elf32_Shdr);
            if ((get32(file, s + offsetof(Elf32_Shdr, sh_flags)) & SHF_ALLOC) != 0 &&
                get32(file, s + offsetof(Elf32_Shdr, sh_type)) != SHT_NOBITS &&
                get32(file, s + offsetof(Elf32_Shdr, sh_size)) != 0) {
                take(get32(file, s + offsetof(Elf32_Shdr, sh_addr)));
            }
        }
    } else if (table_fits(phoff, phentsize, phnum, sizeof(Elf32_Phdr))) {
        // No section table: the loadable segments with bytes in the file.
        for (std::uint32_t i = 0; i < phnum; ++i) {
            const std::size_t p = phoff + i * sizeof(Elf32_Phdr);
            if (get32(file, p + offsetof(Elf32_Phdr, p_type)) == PT_LOAD &&
                get32(file, p + offsetof(Elf32_Phdr, p_filesz)) != 0) {
                take(get32(file, p + offsetof(Elf32_Phdr, p_vaddr)));
            }
        }
    }
    if (get16(file, elf_type_offset) == ET_REL) {
        return is + ": a relocatable object, such as a kernel module, linked for no address";
    }
    if (!lowest) {
        return is + ", and one with nothing in it to load";
    }
    if (*lowest != layout::load_address) {
        return is + ": its lowest load address is " + hex(*lowest) + ", where the loader needs " +
               hex(layout::load_address) + " (its entry point is " + hex(entry) +
               "), so a raw image made from it (" + objcopy + ") would not run either";
    }
    // The loader enters a kernel at its first byte, so an entry point
    // elsewhere is reached only if the code there leads to it, as a kernel
    // linked to boot raw starts with a jump to its entry point.
    if (entry != layout::load_address) {
        return is + ": its lowest load address is " + hex(layout::load_address) +
               ", as the loader needs, but its entry point is " + hex(entry) +
               ", and the loader enters the kernel at its first byte: a raw image made from it (" +
               objcopy + ") runs only if its code there leads to " + hex(entry) + then;
    }
    return is + ": make the raw image with " + objcopy +
           " (its lowest load address and its entry point are " + hex(layout::load_address) +
           ", as the loader needs)" + then;
}

// The legacy U-Boot image header: 64 bytes, big-endian, with a CRC-32 of
// itself (taken with that field zeroed) at offset 4.
constexpr std::uint8_t uimage_magic[] = {0x27, 0x05, 0x19, 0x56};
constexpr std::size_t uimage_header_size = 64;
constexpr std::size_t uimage_crc = 4, uimage_data_size = 12;
constexpr std::size_t uimage_compression = 31, uimage_name = 32, uimage_name_size = 32;

std::uint32_t big32(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool uimage_header_valid(std::span<const std::uint8_t> file)
{
    if (!starts_with(file, uimage_magic) || file.size() < uimage_header_size) {
        return false;
    }
    std::uint8_t header[uimage_header_size];
    std::copy_n(file.begin(), uimage_header_size, header);
    std::fill_n(header + uimage_crc, 4, 0);
    return lzma_crc32(header, uimage_header_size, 0) == big32(file, uimage_crc);
}

// What the data after the header is, and what to do with it.
std::string uimage_advice(std::span<const std::uint8_t> file)
{
    constexpr std::uint8_t none = 0, lzma = 3;
    const std::string data = "the data after its 64-byte header (tail -c +65 FILE) is ";
    switch (file[uimage_compression]) {
    case none:
        return data + "the raw kernel: use make image KERNEL= with that";
    case lzma:
        return data + "an LZMA stream: try make image STREAM= with that";
    default:
        return data + "compressed: unpack it and use make image KERNEL= with the raw kernel";
    }
}

// "a legacy U-Boot image (uImage) named "NAME" of 5276 bytes of
// lzma-compressed data"
std::string uimage_what(std::span<const std::uint8_t> file)
{
    static const char* const compressions[] = {
        "uncompressed",   "gzip-compressed", "bzip2-compressed", "lzma-compressed",
        "lzo-compressed", "lz4-compressed",  "zstd-compressed"};
    const std::uint8_t c = file[uimage_compression];
    const std::string how = c < std::size(compressions)
                                ? compressions[c]
                                : "compressed (method " + std::to_string(c) + ")";
    const auto* name = reinterpret_cast<const char*>(file.data() + uimage_name);
    const std::string_view shown(name, strnlen(name, uimage_name_size));
    return "a legacy U-Boot image (uImage) named \"" + elf_read::printable(shown) + "\" with " +
           count(big32(file, uimage_data_size), "byte") + " of " + how + " data";
}

// The LZMA header's dictionary size, after its properties byte.
constexpr std::size_t dictionary_offset = 1;

// What makes a file that does not decode worth a warning: an LZMA header as
// lzma_alone and xz --format=lzma write it, a properties byte below 225 and
// a dictionary size of 2^n or 2^n + 2^(n-1), at least 4 KiB, then the range
// coder's first byte, which every encoder writes as 0.
constexpr std::uint32_t min_written_dictionary = 4096;

bool lzma_header_likely(std::span<const std::uint8_t> file)
{
    if (file.size() < stream::min_size || file[0] >= lzma_properties_limit) {
        return false;
    }
    const std::uint32_t d = get32(file, dictionary_offset);
    const std::uint32_t lowest_bit = d & (~d + 1);
    return d >= min_written_dictionary && (d == lowest_bit || d == 3 * lowest_bit) &&
           file[lzma_header_size] == 0;
}

// Bytes that fill a file out to a block or flash size after a stream: all
// 0x00 or all 0xFF, and no more than the stream itself, since a file of
// zeros reads as a stream of a few bytes followed by zeros.
bool padding(std::span<const std::uint8_t> file, std::uint64_t stream_length)
{
    const auto rest = file.subspan(stream_length);
    return !rest.empty() && rest.size() <= stream_length && (rest[0] == 0x00 || rest[0] == 0xFF) &&
           std::all_of(rest.begin(), rest.end(), [&](std::uint8_t b) { return b == rest[0]; });
}

// What decoding a file as an lzma_alone stream showed.
enum class lzma_reading {
    whole,        // one stream, ending at the file's last byte or padding
    beyond_limit, // still decoding past the largest kernel: a stream, too large
    not_whole,    // fails, ends before the file does, or cannot be decoded here
};

// The decode stops once its output passes the largest kernel, at most one
// sink's worth beyond it, so no match of a stream that gets that far
// reaches further back than this: liblzma gets the header with its
// dictionary size capped here, and decides a stream whose header names up
// to 4 GiB (lzma_alone -d30 writes 1 GiB) as it would with that size,
// rather than setting up the whole dictionary.
constexpr std::uint32_t sink_size = 1u << 16;
constexpr std::uint32_t max_decode_dictionary = 1u << 26;
static_assert(std::uint64_t{layout::max_kernel_size} + sink_size <= max_decode_dictionary);
// Far below what the tool may use, and above that dictionary's needs.
constexpr std::uint64_t decode_memory_limit = 128u << 20;
static_assert(max_decode_dictionary < decode_memory_limit);

// padded: how many bytes of padding follow a whole stream.
lzma_reading read_as_lzma(std::span<const std::uint8_t> file, std::uint64_t& padded)
{
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, decode_memory_limit) != LZMA_OK) {
        return lzma_reading::not_whole;
    }
    std::uint8_t header[lzma_header_size];
    std::copy_n(file.begin(), lzma_header_size, header);
    put32(header, dictionary_offset,
          std::min(get32(file, dictionary_offset), max_decode_dictionary));
    bytes sink(sink_size);
    s.next_in = header;
    s.avail_in = sizeof header;
    s.next_out = sink.data();
    s.avail_out = sink.size();
    lzma_reading r = lzma_reading::not_whole;
    if (lzma_code(&s, LZMA_RUN) == LZMA_OK && s.avail_in == 0) {
        s.next_in = file.data() + lzma_header_size;
        s.avail_in = file.size() - lzma_header_size;
        for (;;) {
            s.next_out = sink.data();
            s.avail_out = sink.size();
            const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
            if (ret == LZMA_STREAM_END) {
                const bool whole = s.total_in == file.size() || padding(file, s.total_in);
                r = whole ? lzma_reading::whole : lzma_reading::not_whole;
                padded = file.size() - s.total_in;
                break;
            }
            if (ret != LZMA_OK) {
                break;
            }
            if (s.total_out > layout::max_kernel_size) {
                r = lzma_reading::beyond_limit;
                break;
            }
        }
    }
    lzma_end(&s);
    return r;
}

// Whether the loader would take the file as its stream, every byte of it
// used but for padding: the verdict of kestrin-pack check, which also
// refuses a stream too long for any image to hold.
bool loader_takes_whole(std::span<const std::uint8_t> file, std::uint64_t& padded)
{
    try {
        stream::check_stream_size(file.size(), "kernel");
        padded = stream::check(file, "kernel").unused;
        return padded == 0 || padding(file, file.size() - padded);
    } catch (const refusal&) {
        return false;
    }
}

std::string lzma_seen(std::span<const std::uint8_t> file)
{
    const stream::header h = stream::read_header(file);
    char text[96];
    std::snprintf(text, sizeof text, "properties 0x%02X, dictionary %u bytes, size ", h.properties,
                  h.dictionary_size);
    return text + (h.size == ~std::uint64_t{0} ? std::string("unknown") : std::to_string(h.size));
}

std::string lzma_kernel_refusal(std::span<const std::uint8_t> file, bool loader_takes,
                                lzma_reading r, std::uint64_t padded)
{
    const std::string is =
        "kernel is already compressed, an LZMA stream (" + lzma_seen(file) +
        (r == lzma_reading::beyond_limit
             ? ", unpacking to more than " + hex(layout::max_kernel_size)
             : std::string()) +
        ")" + (padded != 0 ? " and " + count(padded, "byte") + " of padding" : std::string()) +
        ", not a raw image";
    return is + (loader_takes ? ": build from it as it is with make image STREAM="
                              : ": unpack it first (xz -d --format=lzma)");
}

} // namespace

std::optional<std::string> check_kernel(std::span<const std::uint8_t> kernel,
                                        const std::string& name)
{
    if (elf_identified(kernel)) {
        if (kernel.size() < sizeof(Elf32_Ehdr) && kernel[EI_CLASS] == ELFCLASS32) {
            throw refusal(name, "kernel is an ELF file cut short at " +
                                    count(kernel.size(), "byte") + ", not a raw image");
        }
        if (!elf_is_loaders_own_kind(kernel)) {
            throw refusal(name, "kernel is an ELF file " + elf_target(kernel) +
                                    ", not a raw image, nor a kernel for this little-endian "
                                    "MIPS32 loader");
        }
        throw refusal(name,
                      elf_kernel_refusal(kernel, "kernel is an ELF file, not a raw image", ""));
    }
    if (starts_with(kernel, elf_magic)) {
        return "begins with the ELF magic 7F 45 4C 46 but no valid ELF identification after it; "
               "packed as a raw kernel";
    }
    if (uimage_header_valid(kernel)) {
        throw refusal(name, "kernel is " + uimage_what(kernel) +
                                ", not a raw image: " + uimage_advice(kernel));
    }
    if (starts_with(kernel, uimage_magic)) {
        return std::string("begins with the legacy U-Boot image magic 27 05 19 56 but ") +
               (kernel.size() < uimage_header_size ? "is shorter than its 64-byte header"
                                                   : "its header checksum does not match") +
               "; packed as a raw kernel";
    }
    if (const compression* c = compressed(kernel)) {
        throw refusal(name, std::string("kernel is ") + c->what +
                                ", already compressed, not a raw image: unpack it first (" +
                                c->unpack + ")");
    }
    if (kernel.size() >= stream::min_size && kernel[0] < lzma_properties_limit) {
        // Whatever its header, a file that decodes as one stream to its last
        // byte is one. The loader's decoder decides first, since the advice
        // depends on it; liblzma then reads what the loader cannot (a size
        // of "unknown"). Garbage fails either within a few bytes.
        std::uint64_t padded = 0;
        const bool loader_takes = loader_takes_whole(kernel, padded);
        const lzma_reading r = loader_takes ? lzma_reading::whole : read_as_lzma(kernel, padded);
        if (r != lzma_reading::not_whole) {
            throw refusal(name, lzma_kernel_refusal(kernel, loader_takes, r,
                                                    r == lzma_reading::whole ? padded : 0));
        }
    }
    if (lzma_header_likely(kernel)) {
        return "begins like an LZMA stream (" + lzma_seen(kernel) +
               ") but does not decode as one to its end; packed as a raw kernel";
    }
    return std::nullopt;
}

void check_stream(std::span<const std::uint8_t> stream, const std::string& name)
{
    const std::string not_a_stream = ", not an lzma_alone stream: ";
    const std::string raw_kernel = "make image KERNEL= with the raw kernel";
    if (const compression* c = compressed(stream)) {
        throw refusal(name, std::string("this is ") + c->what + not_a_stream + "unpack it (" +
                                c->unpack + ") and use " + raw_kernel +
                                ", or write the stream with lzma_alone e");
    }
    if (elf_identified(stream)) {
        const std::string is =
            "this is an ELF file " + elf_target(stream) + ", not an lzma_alone stream";
        if (!elf_is_loaders_own_kind(stream)) {
            throw refusal(name, is + ", nor a kernel for this little-endian MIPS32 loader");
        }
        throw refusal(name, elf_kernel_refusal(stream, is + ", nor a raw kernel",
                                               "; then use make image KERNEL= with that"));
    }
    if (uimage_header_valid(stream)) {
        throw refusal(name,
                      "this is " + uimage_what(stream) + not_a_stream + uimage_advice(stream));
    }
}

} // namespace pack::formats
