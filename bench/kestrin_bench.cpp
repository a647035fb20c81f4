// kestrin-bench: the boot-path benchmark. Builds loader images around real
// kernel streams, boots each on the emulated board to the hand-off and counts
// the MIPS instructions of every phase of the boot; then times the host build
// of the decoder against liblzma on the same streams. Prints one table.
//
// Instruction counts on the board are exact and repeatable, so they, never the
// emulator's wall time, measure the image. Only the host figures are timed.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <future>
#include <lzma.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/profile.h"
#include "board/board.h"
#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/support/image.h"
#include "tools/elf_read.h"

namespace {

namespace fs = std::filesystem;
using bytes = image::bytes;
using clock_type = std::chrono::steady_clock;

// parse() prints this to stdout for --help and leaves with status 0. The default of 7 rounds is
// written out in the text, so it has to change together with default_rounds.
constexpr const char* usage_text =
    R"(usage: kestrin-bench --kernel RAW --slice RAW [--rounds N] [--out FILE]

The boot-path benchmark (make bench runs it through bench/run).

Workloads: the raw kernel RAW and its first part (--slice), each compressed by
lzma_alone with lc 1, lp 2, pb 2 and an 8 MiB dictionary, and the whole kernel
compressed by the packing tool (liblzma) with lc 3, lp 0, pb 2. The streams are
cached under build/bench/streams, keyed by the input's bytes and the settings.

For each workload it links an image, boots it on the emulated board to the
hand-off and reports the MIPS instructions executed in each phase, the
instructions per output byte, the code and strings regions, the workspace and
the stack high-water mark; then it decodes each stream on the host with
lzma_decode and with liblzma, N rounds each (default 7), and reports the best
MB/s of both and their ratio.

  --kernel RAW   the raw kernel (tests/kernel/fetch-kernel prints its path)
  --slice RAW    the first bytes of that kernel, as a second workload
  --rounds N     host decodes per decoder and stream (default 7)
  --out FILE     also write the table to FILE
  --only PART    only the board boots (board) or only the host decodes (host)
  --profile      one more boot of the first workload with every instruction
                 counted: instructions per output byte by part of the decoder,
                 loads, stores, branches and multiplications; the count of
                 every instruction goes to build/bench/profile-counts.txt
  --help         show this text
)";

// The build has to define these three macros. Streams, images and the profile's counts are written
// under build_root, link-image is run from source_dir, and kestrin-pack is looked for under
// host_dir.
const fs::path build_root = KESTRIN_BUILD_ROOT;
const fs::path source_dir = KESTRIN_SOURCE_DIR;
const fs::path host_dir = KESTRIN_HOST_BUILD_DIR;

using layout::kernel_address;
using layout::link_address;
using layout::stack_top_reserve;
// Left in the stack before the boot; the deepest word that no longer holds it
// is the high-water mark.
constexpr std::uint32_t stack_pattern = 0x57AC57AC;
constexpr int default_rounds = 7;

// ---------------------------------------------------------------------------
// Workloads and their cached streams.

enum class encoder { lzma_alone, pack_tool };

// One column of the table. The tag must differ between workloads: link_image() names the output
// directory after it, and main() links and boots the workloads at the same time, so two equal tags
// would write over each other's images.
struct workload {
    std::string title; // the table's column head
    std::string tag;   // the image's and cached stream's name
    fs::path raw_path;
    encoder how;
    image::compression settings;
};

// The 64-bit FNV-1a hash: each byte is xored in before the multiplication, which wraps modulo
// 2^64. Empty data gives the starting value. It serves to name cache files, where a changed kernel
// must get a new name; swapping the two operations would orphan every cached stream.
std::uint64_t fnv1a64(const bytes& data)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t b : data) {
        h = (h ^ b) * 0x100000001B3ull;
    }
    return h;
}

// Names the encoder and its settings for the cache, for example lzma_alone-d23-lc1-lp2-pb2 or
// pack-preset9e-lc3-lp0-pb2. A cached stream is reused on its name alone, so whatever changes an
// encoder's output must change this key too; d23 goes with the 23 that cached_stream() passes to
// lzma_alone.
std::string settings_key(const workload& w)
{
    const image::compression& s = w.settings;
    std::string key = w.how == encoder::lzma_alone ? "lzma_alone-d23" : "pack-preset9e";
    key +=
        "-lc" + std::to_string(s.lc) + "-lp" + std::to_string(s.lp) + "-pb" + std::to_string(s.pb);
    return key;
}

// The stream for raw, compressed once and then taken from the cache; path is
// set to the cached file.
bytes cached_stream(const workload& w, const bytes& raw, fs::path& path)
{
    // Sixteen hexadecimal digits, padded with zeros, and the terminating null.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a64(raw));
    const fs::path dir = build_root / "bench" / "streams";
    path = dir / (settings_key(w) + "-" + std::to_string(raw.size()) + "-" + hash + ".lzma");
    // A file under the final name is taken as complete and is not compared with raw here. A stream
    // that decodes to other bytes is found later, when boot_once() and time_host() compare their
    // output with raw.
    if (fs::exists(path)) {
        std::fprintf(stderr, "kestrin-bench: %s: cached stream %s\n", w.tag.c_str(), path.c_str());
        return image::read_file(path);
    }
    std::fprintf(stderr, "kestrin-bench: %s: compressing %zu bytes (%s)...\n", w.tag.c_str(),
                 raw.size(), settings_key(w).c_str());
    // The 23 is the dictionary size as a power of two: 2^23 bytes is the 8 MiB that the usage text
    // promises.
    const bytes stream = w.how == encoder::lzma_alone
                             ? image::compress_with_lzma_alone(raw, w.settings, 23)
                             : image::compress(raw, w.settings);
    fs::create_directories(dir);
    // The stream is written under another name in the same directory and then renamed, so a run
    // that is interrupted while writing leaves a .partial file, which the exists() test above does
    // not take for a cached stream.
    const fs::path partial = path.string() + ".partial";
    image::write_file(partial, stream);
    fs::rename(partial, path);
    std::fprintf(stderr, "kestrin-bench: %s: stream written to %s\n", w.tag.c_str(), path.c_str());
    return stream;
}

// ---------------------------------------------------------------------------
// Phases of the boot, from the link's symbols.

enum class phase { startup, decode, cache, console, main_sequence };
// Must equal the number of enumerators in phase: their values index boot_figures::phases, and a
// phase added without raising this would index past its end.
constexpr std::size_t phase_count = 5;

// The plain function name of a (possibly mangled, possibly cloned) symbol.
std::string base_name(const std::string& symbol)
{
    // The demangler returns a buffer from malloc, hence std::free as the deleter. For a name that
    // is not mangled, such as a plain C function, it sets a non-zero status and the symbol is used
    // as it stands.
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 ? demangled.get() : symbol;
    // This has to go before the cut at the first parenthesis, since "(anonymous
    // namespace)::parse_field(...)" itself starts with one and would be cut down to nothing.
    const std::string anonymous = "(anonymous namespace)::";
    for (auto at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous)) {
        name.erase(at, anonymous.size());
    }
    name = name.substr(0, name.find_first_of("( "));
    const auto scope = name.rfind("::");
    if (scope != std::string::npos) {
        name = name.substr(scope + 2);
    }
    // A plain C name keeps its clone suffix through the steps above, so lzma_decode.part.0 becomes
    // lzma_decode here.
    const auto clone = name.find('.');
    return clone == std::string::npos ? name : name.substr(0, clone);
}

// substr() stops at the end of s, so an s shorter than the prefix compares unequal and nothing is
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Every function of the image belongs to one phase; a name that fits none
// stops the benchmark rather than count it in the wrong place.
phase classify(const std::string& symbol)
{
    const std::string name = base_name(symbol);
    // Built once, on the first call. The boots call this from several threads at once, which works
    // because C++ guards the initialisation of a local static and the map is const afterwards.
    static const std::map<std::string, phase, std::less<>> named = {
        {"startup", phase::startup},
        {"copy_word", phase::startup},
        {"zero_globals", phase::startup},
        {"cache_flush_range", phase::cache},
        {"loader_main", phase::main_sequence},
        {"stop", phase::main_sequence},
        {"address_of", phase::main_sequence},
        {"halt", phase::main_sequence},
        {"kernel_enter", phase::main_sequence},
        {"uart_putc", phase::console},
        {"wait_transmitter_empty", phase::console},
        {"console_write", phase::console},
        {"console_printf", phase::console},
        {"lp_Print", phase::console},
        {"fatal_stop", phase::console},
        {"is_digit", phase::console},
        {"literal_run_length", phase::console},
        {"parse_field", phase::console},
        {"number_form_of", phase::console},
        {"send_number", phase::console},
        {"send_character", phase::console},
        {"send_string", phase::console},
        {"bounded_string_length", phase::console},
        {"print_num", phase::console},
        {"digit_character", phase::console},
        {"fill", phase::console},
        {"reverse", phase::console},
    };
    if (const auto it = named.find(name); it != named.end()) {
        return it->second;
    }
    // The decoder's functions are known by prefix and need no entry in the table. The other side
    // of this is that a new function outside the decoder whose name starts with one of these is
    // counted as decoding without any error.
    for (std::string_view prefix : {"lzma_", "rc_", "stream_", "decode_", "state_after_"}) {
        if (starts_with(name, prefix)) {
            return phase::decode;
        }
    }
    throw std::runtime_error("kestrin-bench: no phase for the function " + symbol + " (" + name +
                             "): add it to classify() in bench/kestrin_bench.cpp");
}

struct phase_range {
    phase p;
    board::address_range range;
};

// The code region [link_address, code_end) cut at every function symbol, with
// neighbours of the same phase merged.
std::vector<phase_range> phase_ranges(const image::built& img)
{
    const std::uint32_t code_end = img.sym("code_end");
    std::vector<std::pair<std::uint32_t, std::string>> functions;
    for (const auto& [name, value] : img.symbols) {
        // link_address is a label at the start of the region and not a function; left in, it would
        // reach classify(), which has no phase for it. code_end is kept out by the comparison.
        if (value >= link_address && value < code_end && name != "link_address") {
            functions.emplace_back(value, name);
        }
    }
    std::sort(functions.begin(), functions.end());
    std::vector<phase_range> ranges;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const phase p = classify(functions[i].second);
        const std::uint32_t begin = functions[i].first;
        // A function reaches to the next symbol, so padding between two functions belongs to the
        // first, and the last one ends at code_end. With functions at 0x100 and 0x140 of one
        // phase, one at 0x160 of another and code_end at 0x200, the ranges are [0x100, 0x160) and
        // [0x160, 0x200).
        const std::uint32_t end = i + 1 < functions.size() ? functions[i + 1].first : code_end;
        // When two symbols share an address A, the first gets the empty range [A, A). Its end
        // equals the second's begin, so a second name of the same phase widens that range here
        // instead of adding another.
        if (!ranges.empty() && ranges.back().range.end == begin && ranges.back().p == p) {
            ranges.back().range.end = end;
        } else if (!ranges.empty() && ranges.back().range.begin == begin) {
            if (ranges.back().p != p) {
                throw std::runtime_error("kestrin-bench: " + functions[i].second +
                                         " shares its address with a function of another phase");
            }
            ranges.back().range.end = end;
        } else {
            ranges.push_back({p, {begin, end}});
        }
    }
    return ranges;
}

// ---------------------------------------------------------------------------
// One boot on the board.

struct boot_figures {
    std::uint32_t output_bytes = 0;
    std::uint32_t stream_bytes = 0;
    // Indexed by the value of phase. boot_once() throws unless the entries add up to total.
    std::uint64_t phases[phase_count] = {};
    std::uint64_t total = 0;
    std::uint32_t code_bytes = 0;
    std::uint32_t strings_bytes = 0;
    std::uint32_t workspace_bytes = 0;
    // Both stack figures are measured from the initial stack pointer, stack_top_reserve below
    // stack_top, so the reserve is part of neither.
    std::uint32_t stack_used = 0;
    std::uint32_t stack_room = 0;
};

// Links the image the way make image does, into build/bench/images/TAG, which
// no test run clears, and reads the link's symbols.
image::built link_image(const workload& w, const fs::path& stream_path)
{
    image::built img;
    img.dir = build_root / "bench" / "images" / w.tag;
    fs::create_directories(img.dir);
    const fs::path log = img.dir / "link.log";
    // The quotes keep paths with spaces in one piece. Output and errors both go to the log, so
    // links that run side by side do not mix their messages and a failure can quote its own. The
    // script inherits the KESTRIN_ variables, which main() must have set before this runs.
    const std::string command = "'" + (source_dir / "tools" / "link-image").string() + "' '" +
                                stream_path.string() + "' '" + img.dir.string() + "' >'" +
                                log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        const bytes text = image::read_file(log);
        throw std::runtime_error("kestrin-bench: " + w.tag + ": link-image failed:\n" +
                                 std::string(text.begin(), text.end()));
    }
    img.elf = img.dir / "loader.elf";
    img.bin = img.dir / "loader.bin";
    img.link = img.dir / "loader.link.elf";
    img.image = image::read_file(img.bin);
    for (const auto& s : pack::elf_read::parse(image::read_file(img.link), img.link).symbols) {
        // Section symbols have no name. One that lies in the code region would reach classify()
        // through phase_ranges() and stop the benchmark.
        if (!s.name.empty()) {
            img.symbols.emplace(s.name, s.value);
        }
    }
    return img;
}

// Runs on a thread of its own for each workload and changes nothing shared, apart from files under
// the workload's tag. No figure is taken until the boot has reached the kernel, printed its
// success line and left exactly the raw bytes in the kernel area, so a broken boot cannot show up
// as a fast one.
boot_figures boot_once(const workload& w, const bytes& raw, const bytes& stream,
                       const fs::path& stream_path)
{
    const image::built img = link_image(w, stream_path);

    const std::vector<phase_range> ranges = phase_ranges(img);
    const std::uint32_t stack_bottom = img.sym("globals_end");
    const std::uint32_t stack_end = img.sym("stack_top");

    board::config cfg;
    cfg.stop_at_kernel = true;
    // Fills everything from the end of the globals to stack_top, the reserve included, so that
    // both checks of the stack after the run can tell written words from untouched ones.
    cfg.fills = {{stack_bottom, stack_end - stack_bottom, stack_pattern}};
    const std::uint32_t main_entry = img.sym("loader_main");
    // One instruction wide, the entry of loader_main. The instruction count at its first hit is
    // what start-up cost.
    cfg.marks = {{"loader_main", {main_entry, main_entry + 4}}};
    for (const phase_range& r : ranges) {
        // The board's results are read back by index further down, so the ranges must be passed in
        // the order of the vector.
        cfg.count_ranges.push_back(r.range);
    }
    board::board b(cfg);
    const board::load_status loaded = b.load_elf_file(img.elf);
    if (!loaded.ok()) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": " + loaded.error);
    }
    const board::result r = b.run();
    if (r.stop != board::stop_kind::kernel_entry) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": no hand-off: " + r.summary);
    }
    if (r.console.find("Decompressing kernel... done!") == std::string::npos) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": unexpected console:\n" + r.console);
    }
    if (b.read_memory(kernel_address, static_cast<std::uint32_t>(raw.size())) != raw) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": the kernel area is not the kernel");
    }

    boot_figures f;
    f.output_bytes = static_cast<std::uint32_t>(raw.size());
    f.stream_bytes = static_cast<std::uint32_t>(stream.size());
    f.total = r.kernel->instructions;
    const board::mark_hit* entry = r.find_mark("loader_main");
    if (entry == nullptr || !entry->instruction) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": loader_main never ran");
    }
    // Start-up runs where the boot monitor placed the image, so none of its
    // instructions falls in the link-address ranges counted below.
    f.phases[static_cast<std::size_t>(phase::startup)] = *entry->instruction;
    // A phase can own several separate ranges, so the counts are added. The assignment for
    // start-up has to stay ahead of this loop, or it would wipe out what the loop added to that
    // phase.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        f.phases[static_cast<std::size_t>(ranges[i].p)] += r.ranges[i].instructions;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t n : f.phases) {
        sum += n;
    }
    // Fails when an instruction ran outside all the ranges or was counted twice, for example in
    // code at the link address that lies before the first function symbol. Without it such a gap
    // would quietly lower one of the phases.
    if (sum != f.total) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": the phases add up to " +
                                 std::to_string(sum) + ", not to the total " +
                                 std::to_string(f.total));
    }

    f.code_bytes = img.sym("code_end") - link_address;
    f.strings_bytes = img.sym("payload_start") - img.sym("strings_start");
    // The first byte of a .lzma stream packs the settings as (pb * 5 + lp) * 9 + lc. For lc 1, lp
    // 2, pb 2 it is 109: 109 % 9 gives lc 1, and 109 / 9 = 12, 12 % 5 gives lp 2. The workspace is
    // four bytes for each cell that these two call for.
    const std::uint32_t properties = stream.at(0);
    f.workspace_bytes = 4 * lzma_cell_count(properties % 9, properties / 9 % 5);
    const std::uint32_t sp_start = stack_end - stack_top_reserve;
    f.stack_room = sp_start - stack_bottom;
    // The high-water mark is counted down from sp_start, so a write above it would be missed by
    // the figure; it stops the benchmark instead.
    if (b.lowest_changed_word(sp_start, stack_top_reserve, stack_pattern)) {
        throw std::runtime_error("kestrin-bench: " + w.tag +
                                 ": the 16 bytes below stack_top were written");
    }
    // The stack grows down, so the lowest changed word is the deepest one. With sp_start at 0x9000
    // and that word at 0x8F40, 0xC0 or 192 bytes were used. Space that a function reserved below
    // its deepest write but never touched is not seen.
    const auto deepest = b.lowest_changed_word(stack_bottom, f.stack_room, stack_pattern);
    f.stack_used = deepest ? sp_start - *deepest : 0;
    std::fprintf(stderr, "kestrin-bench: %s: booted, %" PRIu64 " instructions; image in %s\n",
                 w.tag.c_str(), f.total, img.dir.c_str());
    return f;
}

std::string grouped(std::uint64_t n);

// One more boot, with every instruction of the code region counted.
std::string profile_boot(const workload& w, const bytes& raw, const fs::path& stream_path)
{
    // Links into the same directory as the workload's ordinary boot, so it must not run beside it;
    // main() calls this after all the boots have been collected.
    const image::built img = link_image(w, stream_path);
    const char* cross = std::getenv("KESTRIN_CROSS");
    const profile::figures f =
        profile::run(img.image, img.sym("code_end"), img.link, cross ? cross : "mipsel-linux-gnu-");
    const fs::path listing = build_root / "bench" / "profile-counts.txt";
    std::string text;
    // Addresses that never ran have no entry, so the listing shows executed instructions alone.
    for (const auto& [address, count] : f.counts) {
        char line[48];
        std::snprintf(line, sizeof line, "%08x %" PRIu64 "\n", address, count);
        text += line;
    }
    image::write_file(listing,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::fprintf(stderr, "kestrin-bench: %s: profiled; counts by address in %s\n", w.tag.c_str(),
                 listing.c_str());
    return "Profile of the boot of " + w.title + ", " + grouped(f.instructions) +
           " instructions:\n\n" + profile::format(f, static_cast<std::uint32_t>(raw.size()));
}

// ---------------------------------------------------------------------------
// The host decoders.

bool kestrin_decode(const bytes& stream, bytes& out)
{
    // The decoder takes its input position from globals, so these must be set before the header is
    // read, and two decodes must not overlap. The size test comes after the header in the same
    // condition and keeps lzma_decode() from being given a length other than that of out.
    stream_cursor = stream.data();
    stream_remaining = static_cast<std::uint32_t>(stream.size());
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok || kernel_size != out.size()) {
        return false;
    }
    return lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, out.data(),
                       kernel_size) == lzma_ok;
}

// liblzma's .lzma decoder in one call over the whole stream and output, its
// fastest way of working.
bool liblzma_decode(const bytes& stream, bytes& out)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the memory limit, so a large dictionary is no reason for a refusal.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
        return false;
    }
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // LZMA_FINISH says that no input follows this buffer. Success needs the end of the stream and
    // a full output buffer as well, since a stream can end properly with fewer bytes than
    // expected.
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const bool whole = strm.avail_out == 0;
    lzma_end(&strm);
    return ret == LZMA_STREAM_END && whole;
}

struct host_figures {
    double kestrin_mbs = 0;
    double liblzma_mbs = 0;
};

// Times the whole call: reading the header, and for liblzma also setting up and freeing its
// decoder. A failed decode throws, so its short time never enters the minimum.
double seconds_of(bool (*decode)(const bytes&, bytes&), const bytes& stream, bytes& out,
                  const char* what)
{
    const auto start = clock_type::now();
    if (!decode(stream, out)) {
        throw std::runtime_error(std::string("kestrin-bench: a host decode by ") + what +
                                 " failed");
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The two decoders take turns, so that both see the same state of the machine.
host_figures time_host(const workload& w, const bytes& raw, const bytes& stream, int rounds)
{
    // One untimed decode by each decoder is compared with raw first. The timed rounds check just
    // the return value, which keeps the comparison out of the measurement.
    bytes out(raw.size(), 0);
    if (!kestrin_decode(stream, out) || out != raw) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": lzma_decode gave other bytes");
    }
    // Cleared so that the first decoder's correct output cannot pass for the second's.
    std::fill(out.begin(), out.end(), 0);
    if (!liblzma_decode(stream, out) || out != raw) {
        throw std::runtime_error("kestrin-bench: " + w.tag + ": liblzma gave other bytes");
    }
    // Larger than any real time, so the first round replaces it; parse() makes sure there is at
    // least one. The minimum is kept because other work on the machine can only make a round
    // longer.
    double ours = 1e30;
    double theirs = 1e30;
    for (int i = 0; i < rounds; ++i) {
        ours = std::min(ours, seconds_of(kestrin_decode, stream, out, "lzma_decode"));
        theirs = std::min(theirs, seconds_of(liblzma_decode, stream, out, "liblzma"));
    }
    // Megabytes of 10^6 bytes: 5,000,000 bytes in 0.05 s are 100 MB/s.
    const double mb = static_cast<double>(raw.size()) / 1e6;
    std::fprintf(stderr,
                 "kestrin-bench: %s: host, best of %d: lzma_decode %.1f MB/s, liblzma %.1f MB/s\n",
                 w.tag.c_str(), rounds, mb / ours, mb / theirs);
    return {mb / ours, mb / theirs};
}

// ---------------------------------------------------------------------------
// The table.

std::string grouped(std::uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three. 20438888 has 8 digits, so commas fall before indexes 2 and 5: 20,438,888. The
        // test on i keeps one from leading a number such as 123.
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

std::string fixed(double v, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

struct column {
    // Points into the vector of workloads in main(), which must outlive the columns and must not
    // grow. The two optionals stay empty for a part that --only left out.
    const workload* w;
    std::optional<boot_figures> boot;
    std::optional<host_figures> host;
};

std::string table(const std::vector<column>& columns)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    auto row = [&](std::string head, auto cell) {
        std::vector<std::string> cells;
        for (const column& c : columns) {
            cells.push_back(cell(c));
        }
        rows.emplace_back(std::move(head), std::move(cells));
    };
    // Captures p by value: the returned function is called by row() after this one has returned,
    // when a reference to p would dangle.
    auto count = [](phase p) {
        return
            [p](const column& c) { return grouped(c.boot->phases[static_cast<std::size_t>(p)]); };
    };
    // The first column speaks for all of them. main() fills a part for every workload or for none,
    // and the cells read the optionals without testing them, so a mixed set must not be passed,
    // nor an empty one.
    if (columns.front().boot) {
        row("output bytes", [](const column& c) { return grouped(c.boot->output_bytes); });
        row("stream bytes", [](const column& c) { return grouped(c.boot->stream_bytes); });
        row("start-up: copy, cache maintenance (instr.)", count(phase::startup));
        row("decode incl. probability set-up (instr.)", count(phase::decode));
        row("cache maintenance over the kernel (instr.)", count(phase::cache));
        row("console output (instr.)", count(phase::console));
        row("rest of the main sequence (instr.)", count(phase::main_sequence));
        row("total to the hand-off (instr.)",
            [](const column& c) { return grouped(c.boot->total); });
        row("decode instr. per output byte", [](const column& c) {
            return fixed(
                static_cast<double>(c.boot->phases[static_cast<std::size_t>(phase::decode)]) /
                    c.boot->output_bytes,
                3);
        });
        row("boot instr. per output byte", [](const column& c) {
            return fixed(static_cast<double>(c.boot->total) / c.boot->output_bytes, 3);
        });
        row("code region, link_address to code_end (bytes)",
            [](const column& c) { return grouped(c.boot->code_bytes); });
        row("strings region (bytes)",
            [](const column& c) { return grouped(c.boot->strings_bytes); });
        row("workspace (bytes)", [](const column& c) { return grouped(c.boot->workspace_bytes); });
        row("stack high-water (bytes)", [](const column& c) {
            return grouped(c.boot->stack_used) + " of " + grouped(c.boot->stack_room);
        });
    }
    if (columns.front().host) {
        row("host lzma_decode (MB/s)",
            [](const column& c) { return fixed(c.host->kestrin_mbs, 1); });
        row("host liblzma (MB/s)", [](const column& c) { return fixed(c.host->liblzma_mbs, 1); });
        row("host ratio lzma_decode / liblzma",
            [](const column& c) { return fixed(c.host->kestrin_mbs / c.host->liblzma_mbs, 3); });
    }

    // Entry 0 is the width of the row heads and entry i + 1 that of column i. Every title and cell
    // must be measured before line() runs: it subtracts lengths as unsigned numbers, and a text
    // wider than its column would ask for a huge padding.
    std::vector<std::size_t> width(columns.size() + 1, 0);
    width[0] = std::string_view("MIPS boot on the board").size();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        width[i + 1] = columns[i].w->title.size();
    }
    for (const auto& [head, cells] : rows) {
        width[0] = std::max(width[0], head.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            width[i + 1] = std::max(width[i + 1], cells[i].size());
        }
    }
    std::string out;
    auto line = [&](const std::string& head, const std::vector<std::string>& cells) {
        out += "| " + head + std::string(width[0] - head.size(), ' ');
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out += " | " + std::string(width[i + 1] - cells[i].size(), ' ') + cells[i];
        }
        out += " |\n";
    };
    std::vector<std::string> titles;
    for (const column& c : columns) {
        titles.push_back(c.w->title);
    }
    line("MIPS boot on the board", titles);
    // Each rule spans its column and the blank on either side. A column of width 5 gets six dashes
    // and a colon, seven characters in all, and the colon at the right end makes Markdown align
    // the numbers to the right.
    out += "|" + std::string(width[0] + 2, '-');
    for (std::size_t i = 1; i < width.size(); ++i) {
        out += "|" + std::string(width[i] + 1, '-') + ":";
    }
    out += "|\n";
    for (const auto& [head, cells] : rows) {
        line(head, cells);
    }
    return out;
}

struct options {
    fs::path kernel;
    fs::path slice;
    int rounds = default_rounds;
    // Left empty, the table goes to stdout alone.
    fs::path out;
    bool board = true;
    bool host = true;
    bool profile = false;
};

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
        if (arg == "--profile") {
            o.profile = true;
            continue;
        }
        // Every option handled below takes a value, so the ones without must be dealt with above
        // this test. The next argument is taken as the value whatever it looks like, and of a
        // repeated option the last one counts.
        if (i + 1 >= argc) {
            throw std::runtime_error("kestrin-bench: " + std::string(arg) +
                                     ": missing value (see --help)");
        }
        const std::string value = argv[++i];
        if (arg == "--kernel") {
            o.kernel = value;
        } else if (arg == "--slice") {
            o.slice = value;
        } else if (arg == "--rounds") {
            // atoi() gives 0 for text that does not start with a number, and the check after the
            // loop refuses anything below 1.
            o.rounds = std::atoi(value.c_str());
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--only" && (value == "board" || value == "host")) {
            o.board = value == "board";
            o.host = value == "host";
        } else {
            throw std::runtime_error("kestrin-bench: unknown option " + std::string(arg) +
                                     " (see --help)");
        }
    }
    if (o.kernel.empty() || o.slice.empty() || o.rounds < 1) {
        throw std::runtime_error("kestrin-bench: give --kernel and --slice (see --help)");
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const options o = parse(argc, argv);
        const bytes kernel = image::read_file(o.kernel);
        const bytes slice = image::read_file(o.slice);
        // For the 300 KiB slice this reads "first 307,200 B, lc1 lp2 pb2".
        const std::string slice_title = "first " + grouped(slice.size()) + " B, lc1 lp2 pb2";
        // The order here is the order of the columns, and the first entry is the one that
        // --profile boots again.
        const std::vector<workload> workloads = {
            {"kernel, lc1 lp2 pb2 (lzma_alone)",
             "kernel-lc1lp2pb2",
             o.kernel,
             encoder::lzma_alone,
             {1, 2, 2}},
            {slice_title + " (lzma_alone)",
             "slice-lc1lp2pb2",
             o.slice,
             encoder::lzma_alone,
             {1, 2, 2}},
            {"kernel, lc3 lp0 pb2 (liblzma)",
             "kernel-lc3lp0pb2",
             o.kernel,
             encoder::pack_tool,
             {3, 0, 2}},
        };
        std::vector<const bytes*> raws;
        std::vector<bytes> streams;
        // Sized up front because cached_stream() fills each entry by reference. raws, streams and
        // stream_paths share the index of workloads, and raws points at the two buffers above
        // instead of copying them.
        std::vector<fs::path> stream_paths(workloads.size());
        for (std::size_t i = 0; i < workloads.size(); ++i) {
            raws.push_back(workloads[i].raw_path == o.kernel ? &kernel : &slice);
            streams.push_back(cached_stream(workloads[i], *raws.back(), stream_paths[i]));
        }
        // The tools that link-image runs, as the Makefile exports them.
        setenv("KESTRIN_CROSS", "mipsel-linux-gnu-", 0);
        // The last argument 0 keeps a value that the caller has already exported. The variables
        // are set before any boot thread starts, since changing the environment while other
        // threads use it is not safe.
        setenv("KESTRIN_TARGET_OBJS", (build_root / "target").c_str(), 0);
        setenv("KESTRIN_PACK", (host_dir / "tools" / "kestrin-pack").c_str(), 0);

        std::vector<column> columns;
        for (const workload& w : workloads) {
            columns.push_back({&w, {}, {}});
        }
        if (o.board) {
            // Each boot has a board of its own; they run side by side.
            std::vector<std::future<boot_figures>> boots;
            for (std::size_t i = 0; i < workloads.size(); ++i) {
                // std::async copies its arguments, so std::cref spares a copy of each kernel and
                // stream. The referenced vectors outlive the threads even when a boot fails: get()
                // rethrows its exception here, and the destructors of the remaining futures wait
                // for their boots before anything declared earlier is destroyed.
                boots.push_back(std::async(std::launch::async, boot_once, std::cref(workloads[i]),
                                           std::cref(*raws[i]), std::cref(streams[i]),
                                           std::cref(stream_paths[i])));
            }
            for (std::size_t i = 0; i < workloads.size(); ++i) {
                columns[i].boot = boots[i].get();
            }
        }
        if (o.host) {
            // Timed alone, after the boots, on a quiet machine.
            for (std::size_t i = 0; i < workloads.size(); ++i) {
                columns[i].host = time_host(workloads[i], *raws[i], streams[i], o.rounds);
            }
        }

        std::string t = table(columns);
        if (o.profile) {
            t += "\n" + profile_boot(workloads[0], *raws[0], stream_paths[0]);
        }
        // Progress goes to stderr throughout, so stdout carries the table and the profile and
        // nothing else, and can be redirected as it is.
        std::fputs(t.c_str(), stdout);
        if (!o.out.empty()) {
            image::write_file(o.out,
                              std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
            std::fprintf(stderr, "kestrin-bench: table written to %s\n", o.out.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
