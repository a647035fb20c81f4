// Both host tools, kestrin-pack (every command) and kestrin-board, given bad
// files: missing, empty, unreadable, oversized, for another architecture,
// truncated, in the wrong container, not regular files, an output that is
// an input. Each must end
// with one line on stderr that names the file and says what is wrong, a
// non-zero status, no output file (whole or partial), every file as it was
// and no crash. Every file lives in a folder whose name has spaces, and the
// good inputs beside them show that the same paths work. The packing tool
// runs with a memory limit that no input below its own limits needs and a
// time limit, so that an input read whole before it is judged, or a FIFO
// waited on, fails the case rather than the machine or the test run.
//
// Outputs that are not plain new files (symlinks, FIFOs, devices, folders)
// have a test of their own below.
//
// The tests run as root in CI, where a file without read permission can
// still be read: a directory and /proc/self/mem, which opens but fails to
// read, stand in for unreadable files then; the permission case runs only
// for other users.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <lzma.h>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/elf_wrap.h"
#include "tools/formats.h"
#include "tools/loader_decode.h"
#include "tools/stream.h"

namespace {

using pack::bytes;

const std::string fuzz_corpus = std::string(KESTRIN_SOURCE_DIR) + "/tests/fuzz/corpus/";
// Real files kept with the fuzz targets' seeds: a stream of 1536 bytes of
// MIPS code, the loader linked around it (its link and its ELF wrapping),
// and a big-endian MIPS executable.
const std::string good_stream = fuzz_corpus + "decoder/seed-code-lc1-lp2-pb2";
const std::string good_link = fuzz_corpus + "elf/seed-loader-link";
const std::string good_elf = fuzz_corpus + "elf/seed-loader";
const std::string big_endian_elf = fuzz_corpus + "elf/seed-big-endian";
// An x86-64 executable of the host.
const std::string x86_64_elf = "/bin/true";

constexpr std::uint64_t beyond_every_limit = std::uint64_t{2} << 30;
// Below the old catch-all limit of 1 GiB, far above every real one.
constexpr std::uint64_t one_gigabyte = 1000000000;
// Address space for one run of the packing tool: room for its largest real
// input, a kernel of 0x1FFF000 bytes, its stream and liblzma, but not for a
// gigabyte read into memory.
constexpr unsigned memory_limit_kib = 512 * 1024;
constexpr unsigned time_limit_seconds = 60;

void sparse(const std::string& path, const bytes& start, std::uint64_t size)
{
    pack_test::write_file(path, start);
    std::filesystem::resize_file(path, size);
}

bytes cut(const std::string& path, std::size_t length)
{
    bytes b = pack_test::read_file(path);
    b.resize(length);
    return b;
}

bytes with_size(bytes stream, std::uint64_t size)
{
    pack::put64(stream, 5, size);
    return stream;
}

// A stream, cut so that it fails only the loader's final input test: every
// byte decodes, then the range decoder wants one more. Streams of noise of
// growing length are tried until one ends that way.
bytes failing_the_final_input_test()
{
    for (std::size_t n = 1000; n < 1100; ++n) {
        const bytes whole = pack::stream::compress(pack_test::noise(n, 7), {}, "kernel");
        for (std::size_t drop = 1; drop < 12; ++drop) {
            const bytes cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(drop));
            bytes output;
            if (pack::loader_decode::run(cut, output).how ==
                pack::loader_decode::outcome::final_input_test) {
                return cut;
            }
        }
    }
    ADD_FAILURE() << "no stream found that fails the final input test alone";
    return {};
}

// What a compressor writes on its standard output.
bytes made_with(const std::vector<std::string>& argv)
{
    const pack_test::run_result r = pack_test::run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return bytes(r.out.begin(), r.out.end());
}

void put_big32(bytes& b, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// A legacy U-Boot image of data as a boot monitor's build makes it for an
// LZMA-compressed MIPS kernel: the 64-byte big-endian header, its CRC-32
// taken with that field zeroed (spoiled when asked), then the data.
bytes legacy_uboot_image(const bytes& data, bool checksum_right)
{
    bytes image(64, 0);
    const std::uint32_t magic = 0x27051956, created = 1700000000, lzma = 3;
    put_big32(image, 0, magic);
    put_big32(image, 8, created);
    put_big32(image, 12, static_cast<std::uint32_t>(data.size()));
    put_big32(image, 16, 0x80001000); // load address
    put_big32(image, 20, 0x80001000); // entry point
    put_big32(image, 24, lzma_crc32(data.data(), data.size(), 0));
    image[28] = 5;    // Linux
    image[29] = 5;    // MIPS
    image[30] = 2;    // a kernel
    image[31] = lzma; // compression
    const std::string name = "MIPS Linux-6.1";
    std::copy(name.begin(), name.end(), image.begin() + 32);
    put_big32(image, 4, lzma_crc32(image.data(), image.size(), 0) ^ (checksum_right ? 0 : 1));
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

// The ELF file with its one loadable segment's memory size set to size.
bytes with_segment_size(bytes elf, std::uint32_t size)
{
    const std::uint32_t phoff = pack::get32(elf, 28);
    for (std::uint32_t i = 0; i < pack::get16(elf, 44); ++i) {
        const std::uint32_t ph = phoff + 32 * i;
        if (pack::get32(elf, ph) == 1) {
            pack::put32(elf, ph + 20, size);
        }
    }
    return elf;
}

// The ELF file with its entry point at entry and each section that starts
// at the loader's load address starting at start instead.
bytes linked_for(bytes elf, std::uint32_t start, std::uint32_t entry)
{
    pack::put32(elf, 24, entry);
    const std::uint32_t shoff = pack::get32(elf, 32);
    for (std::uint32_t i = 0; i < pack::get16(elf, 48); ++i) {
        const std::uint32_t sh = shoff + 40 * i;
        if (pack::get32(elf, sh + 12) == 0x80001000) {
            pack::put32(elf, sh + 12, start);
        }
    }
    return elf;
}

class BadInput : public testing::Test {
  protected:
    pack_test::scratch top;
    std::string dir = top.path("dir with spaces");
    std::map<std::string, std::string> files;

    void SetUp() override
    {
        std::filesystem::create_directory(dir);
        const auto add = [&](const std::string& key, const std::string& name) {
            files[key] = dir + "/" + name;
            return files[key];
        };
        add("missing", "no such file");
        pack_test::write_file(add("empty", "empty file"), {});
        std::filesystem::create_directory(add("directory", "a directory"));
        files["read fails"] = "/proc/self/mem";
        pack_test::write_file(add("no permission", "no permission"), {1, 2, 3});
        chmod(files["no permission"].c_str(), 0);
        sparse(add("huge", "huge file"), {}, beyond_every_limit);
        sparse(add("kernel too large", "kernel too large"), {}, 0x1FFF001);
        sparse(add("stream too large", "stream too large"), pack_test::read_file(good_stream),
               0x2000000);
        pack_test::write_file(add("segment beyond RAM", "segment beyond RAM.elf"),
                              with_segment_size(pack_test::read_file(good_elf), 0x10000000));
        files["x86-64"] = x86_64_elf;
        files["big-endian"] = big_endian_elf;
        pack_test::write_file(add("cut stream", "cut stream.lzma"), cut(good_stream, 400));
        const bytes good = pack_test::read_file(good_stream);
        bytes s = good;
        s[0] = 225;
        pack_test::write_file(add("properties 225", "properties 225.lzma"), s);
        pack_test::write_file(add("size 0", "size 0.lzma"), with_size(good, 0));
        pack_test::write_file(add("size all ones", "size all ones.lzma"), with_size(good, ~0ull));
        pack_test::write_file(add("size too large", "size too large.lzma"),
                              with_size(good, 0x1FFF001));
        pack_test::write_file(add("size high word", "size high word.lzma"),
                              with_size(good, (1ull << 32) | 1536));
        pack_test::write_file(add("early end marker", "early end marker.lzma"),
                              with_size(good, 1537));
        pack_test::write_file(add("final input test", "final input test.lzma"),
                              failing_the_final_input_test());
        s = good;
        s.insert(s.end(), 3, 0);
        pack_test::write_file(add("trailing bytes", "trailing bytes.lzma"), s);
        // The byte that the final input test asks for and never reads, then a
        // 4 KiB page of bytes: with pages of that size, the tool's watch over
        // its copy of the input, which ends a page at the file's last byte but
        // one, sees the last byte read end a page, and the needed byte after it.
        s = failing_the_final_input_test();
        s.insert(s.end(), 1 + 4096, 0xA5);
        pack_test::write_file(add("unread needed byte", "unread needed byte.lzma"), s);
        pack_test::write_file(add("cut link", "cut link.elf"), cut(good_link, 3000));
        pack_test::write_file(add("cut elf", "cut loader.elf"), cut(good_elf, 8000));
        pack_test::write_file(add("stream", "good stream.lzma"), pack_test::read_file(good_stream));
        pack_test::write_file(add("link", "good link.elf"), pack_test::read_file(good_link));
        pack_test::write_file(add("elf", "good loader.elf"), pack_test::read_file(good_elf));
        // Twice the same noise: it compresses, as a kernel does.
        bytes kernel = pack_test::noise(2500, 1);
        kernel.insert(kernel.end(), kernel.begin(), kernel.end());
        pack_test::write_file(add("kernel", "good kernel.bin"), kernel);
        std::filesystem::create_symlink(files["kernel"], add("kernel symlink", "kernel link"));
        std::filesystem::create_hard_link(files["kernel"], add("kernel hard link", "kernel too"));
        mkfifo(add("fifo", "a fifo").c_str(), 0600);
        files["device"] = "/dev/null";
        sparse(add("1 GB", "one gigabyte"), {}, one_gigabyte);
        // Noise does not compress: its stream, at the kernel size limit, is
        // too large for the start-up copy.
        pack_test::write_file(add("incompressible", "incompressible kernel"),
                              pack_test::noise(0x1FFF000, 2));
        // A kernel in the containers it is mistaken for, made by the tools
        // that make them: the demo kernel's ELF file, the demo kernel
        // compressed by xz, gzip, zstd and lzma_alone, and a U-Boot image.
        const std::string demo = std::string(KESTRIN_BUILD_ROOT) + "/demo/demo";
        const bytes demo_elf = pack_test::read_file(demo + ".elf");
        pack_test::write_file(add("demo elf", "demo.elf"), demo_elf);
        // Linked to start at the load address with its entry point further
        // on, as a kernel that starts with a jump to its entry point is; and
        // linked to start below it.
        pack_test::write_file(add("elf entry further on", "entry further on.elf"),
                              linked_for(demo_elf, 0x80001000, 0x80001010));
        pack_test::write_file(add("elf linked low", "linked low.elf"),
                              linked_for(demo_elf, 0x80000400, 0x80000400));
        const std::string demo_bin = add("demo", "demo.bin");
        pack_test::write_file(demo_bin, pack_test::read_file(demo + ".bin"));
        pack_test::write_file(add("xz", "demo.bin.xz"), made_with({"xz", "-c", "--", demo_bin}));
        pack_test::write_file(add("gzip", "demo.bin.gz"),
                              made_with({"gzip", "-c", "--", demo_bin}));
        pack_test::write_file(add("zstd", "demo.bin.zst"),
                              made_with({"zstd", "-q", "-c", "--", demo_bin}));
        pack_test::write_file(add("xz lzma", "demo.bin.lzma"),
                              made_with({"xz", "--format=lzma", "-c", "--", demo_bin}));
        made_with({"lzma_alone", "e", demo_bin, add("lzma_alone", "demo lzma_alone.lzma")});
        made_with({"lzma_alone", "e", demo_bin, add("lzma_alone 844", "demo 844.lzma"), "-lc8",
                   "-lp4", "-pb4"});
        // A header that no common tool writes: a dictionary size of 5000.
        bytes odd = pack::stream::compress(pack_test::read_file(demo_bin), {}, "demo");
        pack::put32(odd, 1, 5000);
        pack_test::write_file(add("odd dictionary", "demo dict 5000.lzma"), odd);
        // xz --lzma1=dict=1536MiB writes the same stream with its largest
        // dictionary in the header; written so here, as that encoder would
        // need 16 GiB to run.
        bytes xz_lzma_largest = pack_test::read_file(files["xz lzma"]);
        pack::put32(xz_lzma_largest, 1, 1536u << 20);
        pack_test::write_file(add("xz lzma 1536 MiB", "demo 1536 MiB.lzma"), xz_lzma_largest);
        const bytes alone = pack_test::read_file(files["lzma_alone"]);
        pack_test::write_file(add("uimage", "demo.uImage"), legacy_uboot_image(alone, true));
        pack_test::write_file(add("uimage bad checksum", "demo bad checksum.uImage"),
                              legacy_uboot_image(alone, false));
        const bytes uimage = pack_test::read_file(files["uimage"]);
        pack_test::write_file(add("cut uimage", "demo cut.uImage"),
                              bytes(uimage.begin(), uimage.begin() + 40));
        pack_test::write_file(add("cut lzma_alone", "demo cut.lzma"),
                              bytes(alone.begin(), alone.begin() + 300));
        pack_test::write_file(add("bzip2", "demo.bin.bz2"),
                              made_with({"bzip2", "-c", "--", demo_bin}));
        pack_test::write_file(add("lz4", "demo.bin.lz4"), made_with({"lz4", "-q", "-c", demo_bin}));
        pack_test::write_file(add("lz4 legacy", "demo.bin.lz4l"),
                              made_with({"lz4", "-q", "-l", "-c", demo_bin}));
        // A kernel that starts with a nop and then a jump whose low byte makes
        // the first bytes read as properties 0 and a 16 MiB dictionary.
        bytes nop_jump = pack_test::read_file(demo_bin);
        const bytes start = {0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x08};
        std::copy(start.begin(), start.end(), nop_jump.begin());
        pack_test::write_file(add("nop jump", "nop jump.bin"), nop_jump);
        // Padded out with 0xFF, as for a flash block.
        bytes padded = alone;
        padded.insert(padded.end(), 256, 0xFF);
        pack_test::write_file(add("padded lzma_alone", "demo padded.lzma"), padded);
        pack_test::write_file(add("xz raw", "demo.bin.rawxz"),
                              made_with({"xz", "--format=raw", "-c", "--", demo_bin}));
        bytes magic_only(3000, 0x11);
        std::copy_n("\x7F"
                    "ELF",
                    4, magic_only.begin());
        magic_only[4] = 7; // no ELF class
        pack_test::write_file(add("elf magic only", "elf magic only"), magic_only);
        add("out", "out file");
        add("long name", "out" + std::string(247, 'x'));
    }
};

// IN is the file under test, OUT and OUT2 outputs, STREAM, LINK and KERNEL
// good inputs beside it.
struct bad_input {
    const char* tool; // "pack" or "board"
    std::vector<std::string> args;
    const char* input; // a key of BadInput::files
    int status;
    const char* reason;         // what the line says after "FILE: "; with status 0, a warning's
    const char* also = nullptr; // with status 0, a second warning's
};

const bad_input cases[] = {
    // check
    {"pack", {"check", "IN"}, "missing", 1, "cannot open (No such file or directory)"},
    {"pack", {"check", "IN"}, "empty", 1, "stream is 0 bytes long, too short to decode"},
    {"pack", {"check", "IN"}, "directory", 1, "is not a regular file"},
    {"pack", {"check", "IN"}, "read fails", 1, "cannot read (Input/output error)"},
    {"pack", {"check", "IN"}, "no permission", 1, "cannot open (Permission denied)"},
    {"pack",
     {"check", "IN"},
     "huge",
     1,
     "stream is 2147483648 bytes, larger than any image can hold (at most 0x1F7F000: the stream "
     "and the gap of 0x80000 bytes after it end at most 0x1FFF000 bytes above the link address)"},
    {"pack", {"check", "IN"}, "1 GB", 1, "stream is 1000000000 bytes, larger than any image"},
    {"pack", {"check", "IN"}, "stream too large", 1, "stream is 33554432 bytes, larger than any"},
    {"pack", {"check", "IN"}, "fifo", 1, "is not a regular file but a FIFO (named pipe)"},
    {"pack", {"check", "IN"}, "device", 1, "is not a regular file but a character device"},
    {"pack", {"check", "--unchecked", "IN"}, "fifo", 1, "is not a regular file but a FIFO"},
    {"pack", {"check", "--unchecked", "IN"}, "1 GB", 1, "larger than any image can hold"},
    // check: a file in another format, named for what it is
    {"pack",
     {"check", "IN"},
     "x86-64",
     1,
     "this is an ELF file for x86-64 (64-bit, little-endian), not an lzma_alone stream, nor a "
     "kernel for this little-endian MIPS32 loader"},
    {"pack",
     {"check", "IN"},
     "demo elf",
     1,
     "this is an ELF file for MIPS (32-bit, little-endian), not an lzma_alone stream, nor a raw "
     "kernel: make the raw image with mipsel-linux-gnu-objcopy -O binary (its lowest load address "
     "and its entry point are 0x80001000, as the loader needs); then use make image KERNEL= with "
     "that"},
    {"pack",
     {"check", "IN"},
     "xz",
     1,
     "this is an .xz file, not an lzma_alone stream: unpack it (xz -d) and use make image KERNEL= "
     "with the raw kernel, or write the stream with lzma_alone e"},
    {"pack", {"check", "IN"}, "gzip", 1, "this is a gzip file, not an lzma_alone stream"},
    {"pack", {"check", "IN"}, "zstd", 1, "this is a zstd file, not an lzma_alone stream"},
    {"pack", {"check", "IN"}, "bzip2", 1, "this is a bzip2 file, not an lzma_alone stream"},
    {"pack", {"check", "IN"}, "lz4", 1, "this is an lz4 file, not an lzma_alone stream"},
    {"pack",
     {"check", "IN"},
     "lz4 legacy",
     1,
     "this is an lz4 file (legacy format), not an lzma_alone stream"},
    {"pack",
     {"check", "IN"},
     "padded lzma_alone",
     0,
     "the last 256 bytes of the stream are unused (the decode needs 442 of its 698 bytes)"},
    {"pack",
     {"check", "IN"},
     "uimage",
     1,
     "this is a legacy U-Boot image (uImage) named \"MIPS Linux-6.1\" with 442 bytes of "
     "lzma-compressed data, not an lzma_alone stream: the data after its 64-byte header (tail -c "
     "+65 FILE) is an LZMA stream: try make image STREAM= with that"},
    {"pack",
     {"check", "IN"},
     "xz lzma",
     1,
     "unpacked size in the header is all ones, \"unknown\" (the loader needs the kernel's exact "
     "size)"},
    {"pack",
     {"check", "IN"},
     "demo",
     1,
     "its high word not 0 (the loader reads the low word alone, 4160749568; a stream of a kernel "
     "that fits has 0 there); if this is a raw kernel, use make image KERNEL= with it"},
    {"pack", {"check", "IN"}, "lzma_alone", 0, nullptr},
    {"pack", {"check", "IN"}, "lzma_alone 844", 0, nullptr},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "xz",
     1,
     "this is an .xz file, not an lzma_alone stream"},
    {"pack",
     {"check", "IN"},
     "cut stream",
     1,
     "stream is truncated: the input runs out after 467 of 1536 bytes (the loader would stop "
     "with a data error)"},
    {"pack",
     {"check", "IN"},
     "properties 225",
     1,
     "properties byte 225 is out of range (at most 224)"},
    {"pack", {"check", "IN"}, "size 0", 1, "unpacked size in the header is 0 (at least 1)"},
    {"pack",
     {"check", "IN"},
     "size all ones",
     1,
     "unpacked size in the header is all ones, \"unknown\" (the loader needs the kernel's exact "
     "size)"},
    {"pack",
     {"check", "IN"},
     "size too large",
     1,
     "unpacked size in the header is 33550337 bytes, too large for the room below the loader (at "
     "most 0x1FFF000)"},
    {"pack",
     {"check", "IN"},
     "size high word",
     1,
     "unpacked size in the header is 0x100000600, its high word not 0 (the loader reads the low "
     "word alone, 1536; a stream of a kernel that fits has 0 there)"},
    {"pack",
     {"check", "IN"},
     "early end marker",
     1,
     "stream ends early: its end marker comes after 1536 of 1537 bytes (the loader would say "
     "done! and start the kernel with its last 1 byte stale)"},
    {"pack",
     {"check", "IN"},
     "final input test",
     1,
     "stream is truncated: the final input test fails after 1000 of 1000 bytes (the range "
     "decoder ends wanting one more byte; the loader would stop with a data error)"},
    {"pack",
     {"check", "IN"},
     "trailing bytes",
     0,
     "the last 3 bytes of the stream are unused (the decode needs 889 of its 892 bytes)"},
    {"pack",
     {"check", "IN"},
     "unread needed byte",
     0,
     "the last 4096 bytes of the stream are unused (the decode needs 1039 of its 5135 bytes)"},
    {"pack", {"check", "IN"}, "stream", 0, nullptr},
    // compress
    {"pack", {"compress", "IN", "-o", "OUT"}, "missing", 1, "cannot open"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "empty", 1, "kernel is empty (at least 1 byte)"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "directory", 1, "is not a regular file"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "read fails", 1, "cannot read (Input/output error)"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "huge", 1, "too large for the room below the loader"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "1 GB", 1, "too large for the room below the loader"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "fifo", 1, "is not a regular file but a FIFO"},
    {"pack",
     {"compress", "IN", "-o", "OUT", "--preset", "0", "--dict", "4K"},
     "incompressible",
     1,
     "bytes, larger than any image can hold (at most 0x01F7F000)"},
    // an output that is the input, under any spelling
    {"pack", {"compress", "IN", "-o", "IN"}, "kernel", 1, "is the same file as the kernel"},
    {"pack", {"compress", "KERNEL", "-o", "IN"}, "kernel symlink", 1, "is the same file as"},
    {"pack", {"compress", "KERNEL", "-o", "IN"}, "kernel hard link", 1, "is the same file as"},
    {"pack", {"compress", "KERNEL", "-o", "IN"}, "long name", 0, nullptr},
    {"pack", {"compress", "-o", "OUT", "--", "IN"}, "kernel", 0, nullptr},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "kernel too large",
     1,
     "kernel is 33550337 bytes, too large for the room below the loader"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "kernel", 0, nullptr},
    // compress: a kernel in the wrong container
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "demo elf",
     1,
     "kernel is an ELF file, not a raw image: make the raw image with mipsel-linux-gnu-objcopy -O "
     "binary (its lowest load address and its entry point are 0x80001000, as the loader needs)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "elf entry further on",
     1,
     "kernel is an ELF file, not a raw image: its lowest load address is 0x80001000, as the "
     "loader needs, but its entry point is 0x80001010, and the loader enters the kernel at its "
     "first byte: a raw image made from it (mipsel-linux-gnu-objcopy -O binary) runs only if its "
     "code there leads to 0x80001010"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "elf linked low",
     1,
     "kernel is an ELF file, not a raw image: its lowest load address is 0x80000400, where the "
     "loader needs 0x80001000 (its entry point is 0x80000400), so a raw image made from it "
     "(mipsel-linux-gnu-objcopy -O binary) would not run either"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "x86-64",
     1,
     "kernel is an ELF file for x86-64 (64-bit, little-endian), not a raw image, nor a kernel "
     "for this little-endian MIPS32 loader"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "big-endian",
     1,
     "kernel is an ELF file for MIPS (32-bit, big-endian), not a raw image, nor a kernel"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "xz",
     1,
     "kernel is an .xz file, already compressed, not a raw image: unpack it first (xz -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "gzip",
     1,
     "kernel is a gzip file, already compressed, not a raw image: unpack it first (gzip -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "zstd",
     1,
     "kernel is a zstd file, already compressed, not a raw image: unpack it first (zstd -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "lzma_alone",
     1,
     "kernel is already compressed, an LZMA stream (properties 0x5D, dictionary 8388608 bytes, "
     "size 708), not a raw image: build from it as it is with make image STREAM="},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "lzma_alone 844",
     1,
     "kernel is already compressed, an LZMA stream (properties 0xE0, dictionary 8388608 bytes, "
     "size 708), not a raw image: build from it as it is with make image STREAM="},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "bzip2",
     1,
     "kernel is a bzip2 file, already compressed, not a raw image: unpack it first (bzip2 -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "lz4",
     1,
     "kernel is an lz4 file, already compressed, not a raw image: unpack it first (lz4 -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "lz4 legacy",
     1,
     "kernel is an lz4 file (legacy format), already compressed, not a raw image: unpack it first "
     "(lz4 -d)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "padded lzma_alone",
     1,
     "kernel is already compressed, an LZMA stream (properties 0x5D, dictionary 8388608 bytes, "
     "size 708) and 256 bytes of padding, not a raw image: build from it as it is with make image "
     "STREAM="},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "odd dictionary",
     1,
     "kernel is already compressed, an LZMA stream (properties 0x6D, dictionary 5000 bytes, "
     "size 708), not a raw image: build from it as it is with make image STREAM="},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "xz lzma",
     1,
     "kernel is already compressed, an LZMA stream (properties 0x5D, dictionary 8388608 bytes, "
     "size unknown), not a raw image: unpack it first (xz -d --format=lzma)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "xz lzma 1536 MiB",
     1,
     "kernel is already compressed, an LZMA stream (properties 0x5D, dictionary 1610612736 bytes, "
     "size unknown), not a raw image: unpack it first (xz -d --format=lzma)"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "uimage",
     1,
     "kernel is a legacy U-Boot image (uImage) named \"MIPS Linux-6.1\" with 442 bytes of "
     "lzma-compressed data, not a raw image: the data after its 64-byte header (tail -c +65 FILE) "
     "is an LZMA stream: try make image STREAM= with that"},
    // what only looks like one is packed, with a warning saying what was seen
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "uimage bad checksum",
     0,
     "begins with the legacy U-Boot image magic 27 05 19 56 but its header checksum does not "
     "match; packed as a raw kernel",
     "kernel does not compress (its stream is 519 bytes, the kernel 506 bytes): it may be "
     "compressed already"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "cut uimage",
     0,
     "begins with the legacy U-Boot image magic 27 05 19 56 but is shorter than its 64-byte "
     "header; packed as a raw kernel",
     "kernel does not compress (its stream is 62 bytes, the kernel 40 bytes): it may be "
     "compressed already"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "cut lzma_alone",
     0,
     "begins like an LZMA stream (properties 0x5D, dictionary 8388608 bytes, size 708) but does "
     "not decode as one to its end; packed as a raw kernel",
     "kernel does not compress (its stream is 330 bytes, the kernel 300 bytes): it may be "
     "compressed already"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "elf magic only",
     0,
     "begins with the ELF magic 7F 45 4C 46 but no valid ELF identification after it; packed as "
     "a raw kernel"},
    {"pack",
     {"compress", "IN", "-o", "OUT"},
     "xz raw",
     0,
     "kernel does not compress (its stream is 474 bytes, the kernel 436 bytes): it may be "
     "compressed "
     "already"},
    {"pack", {"compress", "IN", "-o", "OUT"}, "demo", 0, nullptr},
    {"pack", {"compress", "IN", "-o", "OUT"}, "nop jump", 0, nullptr},
    // wrap: any bytes are a raw image, an x86-64 program's too
    {"pack", {"wrap", "IN", "-o", "OUT"}, "directory", 1, "is not a regular file"},
    {"pack", {"wrap", "IN", "-o", "OUT"}, "read fails", 1, "cannot read (Input/output error)"},
    {"pack", {"wrap", "IN", "-o", "OUT"}, "huge", 1, "image is 2147483648 bytes (1 to 0x01FFF000"},
    {"pack", {"wrap", "IN", "-o", "OUT"}, "1 GB", 1, "image is 1000000000 bytes (1 to 0x01FFF000"},
    {"pack", {"wrap", "IN", "-o", "OUT"}, "fifo", 1, "is not a regular file but a FIFO"},
    {"pack", {"wrap", "IN", "-o", "IN"}, "kernel", 1, "is the same file as the image"},
    {"pack", {"wrap", "KERNEL", "-o", "IN"}, "long name", 0, nullptr},
    {"pack", {"wrap", "IN", "-o", "OUT"}, "x86-64", 0, nullptr},
    // image: the link under test
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "missing",
     1,
     "cannot open"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "empty",
     1,
     "the ELF header lies outside the file (0 bytes)"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "x86-64",
     1,
     "not a 32-bit little-endian ELF file"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "big-endian",
     1,
     "not a 32-bit little-endian ELF file"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "cut link",
     1,
     "lies outside the file (3000 bytes)"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "huge",
     1,
     "larger than any link of the loader (at most 0x03FFE000"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "1 GB",
     1,
     "larger than any link of the loader (at most 0x03FFE000"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "OUT2"},
     "fifo",
     1,
     "is not a regular file but a FIFO"},
    {"pack",
     {"image", "--linked", "IN", "--stream", "STREAM", "--bin", "OUT", "--elf", "IN"},
     "link",
     1,
     "is the same file as the link"},
    // image: an output under test; an older output stays as it was
    {"pack",
     {"image", "--linked", "LINK", "--stream", "STREAM", "--bin", "IN", "--elf", "OUT2"},
     "stream",
     1,
     "is the same file as the stream"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "STREAM", "--bin", "OUT", "--elf", "IN"},
     "out",
     1,
     "is the same file as the output --bin"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "STREAM", "--bin", "KERNEL", "--elf", "IN"},
     "directory",
     1,
     "is a directory; an output must be a file"},
    // image: the stream under test
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "cut stream",
     1,
     "stream is truncated: the input runs out after 467 of 1536 bytes"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "directory",
     1,
     "is not a regular file"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "fifo",
     1,
     "is not a regular file but a FIFO"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "1 GB",
     1,
     "stream is 1000000000 bytes, larger than any image can hold"},
    {"pack",
     {"image", "--linked", "LINK", "--stream", "IN", "--bin", "OUT", "--elf", "OUT2"},
     "stream",
     0,
     nullptr},
    // the board's boot monitor
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "missing", 3, "no such file"},
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "empty", 3, "empty file"},
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "directory", 3, "is a directory"},
    {"board",
     {"--quiet", "--stop-at-kernel", "IN"},
     "read fails",
     3,
     "cannot read: Input/output error"},
    {"board",
     {"--quiet", "--stop-at-kernel", "IN"},
     "no permission",
     3,
     "cannot open: Permission denied"},
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "huge", 3, "larger than 512 MiB"},
    {"board",
     {"--quiet", "--stop-at-kernel", "IN"},
     "segment beyond RAM",
     3,
     "segment 0x80001000 + 268435456 bytes lies outside RAM"},
    {"board",
     {"--quiet", "--stop-at-kernel", "IN"},
     "x86-64",
     3,
     "not a 32-bit ELF file (class 2)"},
    {"board",
     {"--quiet", "--stop-at-kernel", "IN"},
     "big-endian",
     3,
     "not a little-endian ELF file (data encoding 2)"},
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "cut elf", 3, "truncated segment"},
    {"board", {"--quiet", "--stop-at-kernel", "IN"}, "elf", 0, nullptr},
};

// Every name in dir with what it holds: the contents of small files, the
// size of large ones, the target of symlinks.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) {
            found[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
        } else if (e.is_regular_file() && e.file_size() > 100000) {
            found[name] = std::to_string(e.file_size()) + " bytes";
        } else if (e.is_regular_file()) {
            const bytes b = pack_test::read_file(e.path().string());
            found[name] = std::string(b.begin(), b.end());
        } else {
            found[name] = "(not a regular file)";
        }
    }
    return found;
}

// Runs the packing tool within the memory and time limits.
pack_test::run_result run_limited(const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {"/bin/sh", "-c",
                                        "ulimit -v " + std::to_string(memory_limit_kib) +
                                            " && exec timeout " +
                                            std::to_string(time_limit_seconds) + " \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return pack_test::run(wrapped);
}

// Names in dir that look like an output or a temporary file beside one.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("out", 0) == 0 || name[0] == '.') {
            found.push_back(name);
        }
    }
    return found;
}

TEST_F(BadInput, EachFileIsRefusedInOneLineNamingItAndLeavesNoOutput)
{
    const bool root = geteuid() == 0;
    for (const bad_input& c : cases) {
        const std::string& in = files.at(c.input);
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0] + " with " + c.input + " (" + in + ")");
        if (root && std::string(c.input) == "no permission") {
            continue; // root reads it all the same
        }
        std::vector<std::string> argv = {c.tool[0] == 'p' ? KESTRIN_PACK_PATH : KESTRIN_BOARD_PATH};
        const std::map<std::string, std::string> names = {{"IN", in},
                                                          {"OUT", dir + "/out file"},
                                                          {"OUT2", dir + "/out file 2"},
                                                          {"STREAM", files.at("stream")},
                                                          {"LINK", files.at("link")},
                                                          {"KERNEL", files.at("kernel")}};
        for (const std::string& a : c.args) {
            argv.push_back(names.count(a) != 0 ? names.at(a) : a);
        }
        const auto before = snapshot(dir);
        const pack_test::run_result r = c.tool[0] == 'p' ? run_limited(argv) : pack_test::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0 && c.reason != nullptr) {
            const std::string warning = "kestrin-pack: warning: " + in + ": ";
            EXPECT_EQ(r.err, warning + c.reason + "\n" +
                                 (c.also != nullptr ? warning + c.also + "\n" : std::string()));
        } else if (c.status == 0 && c.tool[0] == 'p') {
            EXPECT_EQ(r.err, "") << "a warning where none is due";
        }
        if (c.status == 0) {
            for (const auto& e : std::filesystem::directory_iterator(dir)) {
                if (e.path().filename().string().rfind("out", 0) == 0) {
                    std::filesystem::remove(e.path());
                }
            }
            continue;
        }
        const std::string prefix = c.tool[0] == 'p' ? "kestrin-pack: " : "board: error: ";
        EXPECT_EQ(r.err.rfind(prefix + in + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        EXPECT_EQ(snapshot(dir), before) << "a refusal changed a file";
    }
}

// The real kernel's Debian package: its vmlinuz, an ELF file that loads and
// starts far from 0x80001000, is named for what it is, as a kernel and as a
// stream, with nothing written; the raw kernel that it carries draws no
// word from the recognition at all.
TEST_F(BadInput, TheRealKernelPackagesVmlinuzIsNamedAndItsRawKernelIsNot)
{
    const std::string fetch = std::string(KESTRIN_SOURCE_DIR) + "/tests/kernel/fetch-kernel";
    const pack_test::run_result elf = pack_test::run({fetch, "--vmlinuz"});
    const pack_test::run_result raw = pack_test::run({fetch});
    if (elf.status != 0 || raw.status != 0) {
        GTEST_SKIP() << "no real kernel package: " << elf.err << raw.err;
    }
    const std::string vmlinuz = dir + "/vmlinuz 4kc-malta";
    pack_test::write_file(vmlinuz, pack_test::read_file(elf.out.substr(0, elf.out.size() - 1)));
    const std::string said = "kestrin-pack: " + vmlinuz + ": ";

    const auto compress = run_limited({KESTRIN_PACK_PATH, "compress", vmlinuz, "-o", dir + "/out"});
    EXPECT_EQ(compress.status, 1);
    ASSERT_EQ(compress.err.rfind(said, 0), 0u) << compress.err;
    const std::regex elsewhere(
        "kernel is an ELF file, not a raw image: its lowest load address is (0x[0-9A-F]{8}), "
        "where the loader needs 0x80001000 \\(its entry point is 0x[0-9A-F]{8}\\), so a raw "
        "image made from it \\(mipsel-linux-gnu-objcopy -O binary\\) would not run either\n");
    std::smatch addresses;
    const std::string reason = compress.err.substr(said.size());
    ASSERT_TRUE(std::regex_match(reason, addresses, elsewhere)) << compress.err;
    EXPECT_NE(addresses[1], "0x80001000");
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

    const auto check = run_limited({KESTRIN_PACK_PATH, "check", vmlinuz});
    EXPECT_EQ(check.status, 1);
    // The same reading of its addresses, and no advice to make a raw image.
    const std::string as_kernel = "kernel is an ELF file, not a raw image";
    EXPECT_EQ(check.err, said +
                             "this is an ELF file for MIPS (32-bit, little-endian), not an "
                             "lzma_alone stream, nor a raw kernel" +
                             reason.substr(as_kernel.size()));

    const bytes kernel = pack_test::read_file(raw.out.substr(0, raw.out.size() - 1));
    EXPECT_EQ(pack::formats::check_kernel(kernel, "raw kernel"), std::nullopt);
}

// What stands at an output path: a symlink is followed and the file it
// ends in replaced in one step, leaving the link; a FIFO or a device is
// written through and stays what it is; a directory is refused.
TEST_F(BadInput, OutputsFollowSymlinksWriteThroughDevicesAndRefuseDirectories)
{
    const bytes expected = pack::elf_wrap::wrap(pack_test::read_file(files.at("kernel")));
    const auto wrap_to = [&](const std::string& out) {
        return run_limited({KESTRIN_PACK_PATH, "wrap", files.at("kernel"), "-o", out});
    };
    const std::string tftp = top.path("tftp folder");
    std::filesystem::create_directory(tftp);
    const std::string target = tftp + "/loader.elf";
    const auto names_in = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    struct link_case {
        const char* what;
        std::string link;
        std::string points_to;
    };
    const link_case links[] = {
        {"a symlink to a file in another folder", dir + "/loader link.elf", target},
        {"a relative symlink to that symlink", dir + "/second link.elf", "loader link.elf"},
    };
    for (const link_case& c : links) {
        SCOPED_TRACE(c.what);
        pack_test::write_file(target, {'o', 'l', 'd'});
        std::filesystem::create_symlink(c.points_to, c.link);
        const auto r = wrap_to(c.link);
        EXPECT_EQ(r.status, 0) << r.err;
        std::error_code not_a_link;
        EXPECT_EQ(std::filesystem::read_symlink(c.link, not_a_link), c.points_to);
        EXPECT_EQ(pack_test::read_file(target), expected);
        EXPECT_EQ(names_in(tftp), std::vector<std::string>{"loader.elf"}) << "a temporary left";
    }

    {
        SCOPED_TRACE("a FIFO");
        const std::string fifo = dir + "/out fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Open first, so that the tool's open for writing finds a reader.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const auto r = wrap_to(fifo);
        EXPECT_EQ(r.status, 0) << r.err;
        bytes got(expected.size() + 1);
        const ssize_t n = read(reader, got.data(), got.size());
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        close(reader);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
        std::filesystem::remove(fifo);
    }

    // A null device of the test's own: as root the tool could replace the
    // system's, so this needs root and a file system that allows devices.
    const std::string null = dir + "/out null device";
    if (geteuid() == 0 && mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        SCOPED_TRACE("a character device");
        const int probe = open(null.c_str(), O_WRONLY);
        if (probe >= 0) {
            close(probe);
            const auto r = wrap_to(null);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(std::filesystem::is_character_file(std::filesystem::symlink_status(null)));
        }
        std::filesystem::remove(null);
    }

    {
        SCOPED_TRACE("a directory");
        const std::string folder = dir + "/out folder";
        std::filesystem::create_directory(folder);
        const auto r = wrap_to(folder);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "kestrin-pack: " + folder + ": is a directory; an output must be a file\n");
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{"out folder"});
    }
}

// A kernel that is a stream the loader decodes whole, but too long for any
// image to hold: noise of the longest stream's length, compressed. Told to
// build from it as a stream, one would meet the stream check's refusal; it
// is told to unpack it instead, where the kernel's own refusal says why.
TEST(BadKernel, AStreamTooLongForAnyImageIsNotOfferedAsAStream)
{
    pack_test::scratch top;
    pack::stream::compress_options fastest;
    fastest.preset = 0;
    fastest.extreme = false;
    fastest.dictionary_size = 4096;
    const bytes s = pack::stream::compress(pack_test::noise(pack::stream::max_stream_size, 4),
                                           fastest, "noise");
    ASSERT_GT(s.size(), pack::stream::max_stream_size);
    const std::string path = top.path("long stream.lzma");
    pack_test::write_file(path, s);

    const pack_test::run_result check = run_limited({KESTRIN_PACK_PATH, "check", path});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("larger than any image can hold"), std::string::npos) << check.err;
    const pack_test::run_result r =
        run_limited({KESTRIN_PACK_PATH, "compress", path, "-o", top.path("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrin-pack: " + path +
                         ": kernel is already compressed, an LZMA stream (properties 0x6D, "
                         "dictionary 4096 bytes, size 33026048), not a raw image: unpack it "
                         "first (xz -d --format=lzma)\n");
    EXPECT_FALSE(pack_test::exists(top.path("out")));
}

} // namespace
