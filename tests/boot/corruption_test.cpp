// A corruption campaign on the emulated board: the first 300 KiB of a real
// MIPS Linux kernel, compressed as make image does, then damaged (single bit
// flips, byte changes, cuts) at positions spread over the whole stream, each
// damaged stream booted in a loader image of its own.
//
// Every boot must end in one of two ways: "done!" and the hand-off to the
// kernel, or a refusal's messages and the halt loop. Never in a fault, a bad
// UART access, or an instruction limit proportional to the kernel size (a
// hang); never with a store into memory the loader must not touch (its own
// code, strings and stream, the reserved gap, the stack's top 16 bytes, the
// RAM around the kernel and above the workspace); and always with the global
// words holding what the stream's header made of them.
//
// There is no checksum, so some damaged streams decode to lzma_ok with wrong
// bytes: the figures are printed. KESTRIN_CORRUPTION_SCALE=N runs N times as
// many boots; KESTRIN_CORRUPTION_SEED picks other positions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "tests/support/image.h"

namespace {

constexpr std::uint32_t kernel_address = 0x80001000;
constexpr std::uint32_t link_address = 0x82000000;
constexpr std::uint32_t max_kernel_size = link_address - kernel_address;
constexpr std::uint32_t kernel_slice = 300 * 1024;
constexpr std::uint32_t header_size = 13;
constexpr std::uint32_t elf_image_offset = 0x1000;
constexpr std::uint32_t stack_reserve = 16;
constexpr std::uint32_t ram_end = 0x80000000 + board::default_ram_mib * (1u << 20);

// The hang limit: the start (up to the largest workspace, 3.1 M cells) and
// the messages, then a bound per output byte well above what a literal
// costs, the dearest symbol per byte.
constexpr std::uint64_t instructions_fixed = 40'000'000;
constexpr std::uint64_t instructions_per_byte = 600;

const std::string banner = "\n\r\n\rKestrin kernel loader for MIPS based SoC\n\r"
                           "Copyright (c) 2027 The Kestrin developers; MT7621 build\n\r";
const std::string halted = "\n\rSystem halted!\n\r";
const std::string good_boot =
    banner + "Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r";
const std::string data_error = banner + "Decompressing kernel... failed, data error!\n\r" + halted;
const std::string bad_properties = banner + "Incorrect LZMA stream properties!\n\r" + halted;
const std::string bad_size = banner + "Incorrect kernel size in LZMA stream header!\n\r" + halted;

struct campaign_input {
    image::bytes raw;    // the kernel
    image::bytes stream; // its stream, undamaged
    image::built good;   // the image around it
    std::string kernel_name;
};

const campaign_input& input()
{
    static const campaign_input in = [] {
        campaign_input c;
        std::string why_not;
        auto path = image::real_kernel(kernel_slice, &why_not);
        c.kernel_name = "the first 300 KiB of a MIPS Linux kernel";
        if (path.empty()) {
            // No package registry: real MIPS code all the same.
            c.raw = image::mips_library_code();
            c.kernel_name =
                "the first 300 KiB of the MIPS libc's code (no kernel could be fetched: " +
                why_not + ")";
        } else {
            c.raw = image::read_file(path);
        }
        c.raw.resize(std::min<std::size_t>(c.raw.size(), kernel_slice));
        c.stream = image::compress(c.raw);
        c.good = image::build_from_stream("corruption-good", c.stream);
        return c;
    }();
    return in;
}

std::uint32_t le32(const image::bytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint32_t cell_count(std::uint32_t lc, std::uint32_t lp)
{
    return 0x736 + (0x300u << (lc + lp));
}

enum class outcome { ok_correct, ok_wrong, data_error, header_refused, failed };

struct figures {
    unsigned boots = 0, ok_correct = 0, ok_wrong = 0, data_error = 0, header_refused = 0;
    // Of ok_wrong, those damaged after the header: wrong bytes that only a
    // checksum could have caught (a damaged size field shortens the kernel).
    unsigned ok_wrong_in_data = 0;
    unsigned faults = 0, stray = 0, hangs = 0, other = 0;
};

// The layout of one image, read from its link.
struct layout_of {
    std::uint32_t payload_start, payload_end, globals_start, stack_top, workspace_start;
    std::uint32_t loader_main, halt;

    explicit layout_of(const image::built& b)
        : payload_start(b.sym("payload_start")), payload_end(b.sym("payload_end")),
          globals_start(b.sym("globals_start")), stack_top(b.sym("stack_top")),
          workspace_start(b.sym("workspace_start")), loader_main(b.sym("loader_main")),
          halt(b.sym("halt"))
    {
    }
};

// What the damaged header asks of the loader.
struct header_view {
    std::uint32_t properties, kernel_size;
    bool properties_ok, size_ok;
    std::uint32_t lc = 0, lp = 0, pb = 0;

    explicit header_view(const image::bytes& s)
        : properties(s[0]), kernel_size(le32(s, 5)), properties_ok(properties < 225),
          size_ok(kernel_size != 0 && kernel_size <= max_kernel_size)
    {
        if (properties_ok) {
            lc = properties % 9;
            lp = properties % 45 / 9;
            pb = properties / 45;
        }
    }
};

// Every store the loader must never make, watched from its first
// instruction or, for memory the start-up copy fills, from loader_main.
std::vector<board::write_watch> watches(const layout_of& l, const header_view& h)
{
    const bool decodes = h.properties_ok && h.size_ok;
    const std::uint32_t kernel_end = kernel_address + (decodes ? h.kernel_size : 0);
    const std::uint32_t workspace_end =
        l.workspace_start + (h.properties_ok ? 4 * cell_count(h.lc, h.lp) : 0);
    std::vector<board::write_watch> w = {
        {"image and reserved gap", {link_address, l.globals_start}, l.loader_main},
        {"top of the stack", {l.stack_top - stack_reserve, l.stack_top}, std::nullopt},
        {"below the kernel", {0x80000000, kernel_address}, std::nullopt},
        {"above the workspace", {workspace_end, ram_end}, std::nullopt},
    };
    if (kernel_end < link_address) {
        w.push_back(
            {"between the kernel and the loader", {kernel_end, link_address}, std::nullopt});
    }
    return w;
}

// The eight global words at the end of a boot, as the header made them.
void expect_sane_globals(const board::board& b, const layout_of& l, const header_view& h,
                         bool decode_started)
{
    const auto g = [&](std::uint32_t word) { return b.read_word(l.globals_start + 4 * word); };
    EXPECT_EQ(g(0), l.payload_end - l.payload_start - header_size) << "stream_remaining";
    EXPECT_EQ(g(1), l.payload_start + header_size) << "stream_cursor";
    EXPECT_EQ(g(2), h.lc) << "lc";
    EXPECT_EQ(g(3), h.lp) << "lp";
    EXPECT_EQ(g(4), h.pb) << "pb";
    EXPECT_EQ(g(5), decode_started ? l.workspace_start : 0) << "probs";
    EXPECT_EQ(g(6), h.kernel_size) << "kernel_size";
    EXPECT_EQ(g(7), kernel_address) << "kernel_load_address";
}

// Boots one damaged stream, given as the ELF file of its image, and sorts it.
outcome boot(const image::bytes& elf, const image::bytes& stream, const layout_of& l, figures& f,
             const std::string& what)
{
    SCOPED_TRACE(what);
    const header_view h(stream);
    board::config cfg;
    cfg.stop_at_kernel = true;
    cfg.max_instructions =
        instructions_fixed + instructions_per_byte * (h.size_ok ? h.kernel_size : 0);
    cfg.write_watches = watches(l, h);
    board::board b(cfg);
    const board::load_status s = b.load_elf(elf, what);
    EXPECT_TRUE(s.ok()) << s.error;
    const board::result r = b.run();
    ++f.boots;

    f.stray += r.stray_write_count != 0;
    EXPECT_EQ(r.stray_write_count, 0u) << board::format_report(r, false);
    outcome o = outcome::failed;
    if (r.stop == board::stop_kind::kernel_entry && r.console == good_boot) {
        const image::bytes kernel =
            b.read_memory(kernel_address, static_cast<std::uint32_t>(input().raw.size()));
        o = kernel == input().raw ? outcome::ok_correct : outcome::ok_wrong;
    } else if (r.stop == board::stop_kind::halt_loop && r.halt_address == l.halt) {
        if (r.console == data_error) {
            o = outcome::data_error;
        } else if (r.console == bad_properties || r.console == bad_size) {
            o = outcome::header_refused;
        }
    }
    f.faults += r.stop == board::stop_kind::fault || r.stop == board::stop_kind::bad_uart_access;
    f.hangs += r.stop == board::stop_kind::instruction_limit;
    switch (o) {
    case outcome::ok_correct:
        ++f.ok_correct;
        break;
    case outcome::ok_wrong:
        ++f.ok_wrong;
        break;
    case outcome::data_error:
        ++f.data_error;
        break;
    case outcome::header_refused:
        ++f.header_refused;
        break;
    case outcome::failed:
        ++f.other;
        ADD_FAILURE() << "neither a good boot nor a refusal:\n"
                      << board::format_report(r, false) << "console: " << r.console;
        break;
    }
    const bool decode_started = r.console.find("Decompressing") != std::string::npos;
    expect_sane_globals(b, l, h, decode_started);
    return o;
}

unsigned scale()
{
    const char* s = std::getenv("KESTRIN_CORRUPTION_SCALE");
    return s != nullptr && std::atoi(s) > 0 ? static_cast<unsigned>(std::atoi(s)) : 1;
}

std::uint32_t seed()
{
    const char* s = std::getenv("KESTRIN_CORRUPTION_SEED");
    return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0)) : 20270101;
}

// n positions in [first, end), one in each of n equal strips, at random
// within its strip; the header's 13 bytes come first when first is 0.
std::vector<std::uint32_t> positions(std::uint32_t first, std::uint32_t end, unsigned n,
                                     std::mt19937& rng)
{
    std::vector<std::uint32_t> p;
    if (first == 0) {
        for (std::uint32_t i = 0; i < header_size; ++i) {
            p.push_back(i);
        }
        first = header_size;
    }
    const double strip = static_cast<double>(end - first) / n;
    for (unsigned i = 0; i < n; ++i) {
        std::uniform_real_distribution<double> u(0, strip);
        p.push_back(first + static_cast<std::uint32_t>(i * strip + u(rng)));
    }
    return p;
}

void print(const char* kind, const figures& f)
{
    std::printf("corruption: %s of %s: %u boots: %u ok and correct, %u ok with wrong bytes (%u "
                "damaged after the header), %u data errors, %u refused headers; %u faults, %u "
                "with stray writes, %u hangs, %u other\n",
                kind, input().kernel_name.c_str(), f.boots, f.ok_correct, f.ok_wrong,
                f.ok_wrong_in_data, f.data_error, f.header_refused, f.faults, f.stray, f.hangs,
                f.other);
    std::fflush(stdout);
}

void expect_clean(const figures& f)
{
    EXPECT_EQ(f.faults, 0u);
    EXPECT_EQ(f.stray, 0u);
    EXPECT_EQ(f.hangs, 0u);
    EXPECT_EQ(f.other, 0u);
}

// Damage that keeps the stream's length: patched straight into the good
// image's ELF file, so that every boot uses the same link.
struct same_length {
    const char* kind;
    const char* name;
    unsigned count; // beyond the 13 header positions
    void (*damage)(image::bytes& stream, std::uint32_t at, std::mt19937& rng);
    std::uint32_t shard, shards;
};

void flip_one_bit(image::bytes& s, std::uint32_t at, std::mt19937& rng)
{
    s[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
}

void change_the_byte(image::bytes& s, std::uint32_t at, std::mt19937& rng)
{
    s[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
}

// For the test's name in the log.
void PrintTo(const same_length& c, std::ostream* os)
{
    *os << c.kind << ", share " << c.shard + 1 << " of " << c.shards;
}

class SameLength : public testing::TestWithParam<same_length> {};

TEST_P(SameLength, EveryBootEndsInAGoodBootOrARefusal)
{
    const same_length& c = GetParam();
    const campaign_input& in = input();
    const layout_of l(in.good);
    const image::bytes good_elf = image::read_file(in.good.elf);
    const std::uint32_t payload_in_file = elf_image_offset + (l.payload_start - link_address);
    ASSERT_TRUE(std::equal(in.stream.begin(), in.stream.end(), good_elf.begin() + payload_in_file));

    // Every shard draws the same positions and boots its share of them.
    std::mt19937 rng(seed() + static_cast<std::uint32_t>(std::hash<std::string>{}(c.name)));
    const auto size = static_cast<std::uint32_t>(in.stream.size());
    const std::vector<std::uint32_t> at = positions(0, size, c.count * scale(), rng);
    figures f;
    for (std::size_t i = c.shard; i < at.size(); i += c.shards) {
        image::bytes stream = in.stream;
        std::mt19937 damage_rng(seed() ^ (at[i] * 2654435761u));
        c.damage(stream, at[i], damage_rng);
        image::bytes elf = good_elf;
        std::copy(stream.begin(), stream.end(), elf.begin() + payload_in_file);
        const outcome o =
            boot(elf, stream, l, f, std::string(c.kind) + " at " + std::to_string(at[i]));
        if (o == outcome::ok_wrong && at[i] >= header_size) {
            ++f.ok_wrong_in_data;
            std::printf("corruption: %s at %u of %u: lzma_ok with wrong bytes\n", c.kind, at[i],
                        size);
        }
    }
    print(c.kind, f);
    expect_clean(f);
}

INSTANTIATE_TEST_SUITE_P(
    Corruption, SameLength,
    testing::Values(same_length{"bit flips", "BitFlips", 160, flip_one_bit, 0, 2},
                    same_length{"bit flips", "BitFlips", 160, flip_one_bit, 1, 2},
                    same_length{"byte changes", "ByteChanges", 100, change_the_byte, 0, 2},
                    same_length{"byte changes", "ByteChanges", 100, change_the_byte, 1, 2}),
    [](const testing::TestParamInfo<same_length>& i) {
        return i.param.name + std::to_string(i.param.shard) + "of" + std::to_string(i.param.shards);
    });

// Cuts change the stream's length and so the layout: each gets a link of
// its own. The ends matter most (the final input test), so the last few
// lengths and the shortest ones are always among them. A cut only takes
// input away: the decode fails, or it never needed the bytes cut off and
// gives the kernel exactly; never other bytes. Longer cuts never fail
// where a shorter one decoded.
TEST(Corruption, CutsEndInAGoodBootOrADataError)
{
    const campaign_input& in = input();
    const auto size = static_cast<std::uint32_t>(in.stream.size());
    std::mt19937 rng(seed());
    std::vector<std::uint32_t> lengths = positions(header_size, size, 30 * scale(), rng);
    for (std::uint32_t l : {header_size, header_size + 4, header_size + 5, header_size + 6,
                            size - 6, size - 5, size - 4, size - 3, size - 2, size - 1}) {
        lengths.push_back(l);
    }
    std::sort(lengths.begin(), lengths.end());
    figures f;
    std::optional<std::uint32_t> first_good;
    for (std::uint32_t length : lengths) {
        const image::bytes stream(in.stream.begin(), in.stream.begin() + length);
        const image::built img =
            image::build_from_stream("corruption-cut-" + std::to_string(length), stream, true);
        const outcome o =
            boot(image::read_file(img.elf), stream, layout_of(img), f,
                 "cut to " + std::to_string(length) + " of " + std::to_string(size) + " bytes");
        EXPECT_TRUE(o == outcome::data_error || o == outcome::ok_correct) << "cut to " << length;
        if (o == outcome::ok_correct && !first_good) {
            first_good = length;
        }
        EXPECT_FALSE(first_good && o == outcome::data_error)
            << "cut to " << length << " fails, cut to " << *first_good << " decoded";
        std::filesystem::remove_all(img.dir);
    }
    print("cuts", f);
    expect_clean(f);
}

} // namespace
