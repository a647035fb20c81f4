// kestrin-pack: the host tool that turns a raw kernel into the loader's
// compressed stream, checks a stream before it goes into an image, checks a
// link of the loader and cuts and wraps the image, and wraps any raw image.
// The Makefile and tools/link-image call it; see usage_text below.
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <initializer_list>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/elf_read.h"
#include "tools/elf_wrap.h"
#include "tools/errors.h"
#include "tools/files.h"
#include "tools/formats.h"
#include "tools/link_layout.h"
#include "tools/stream.h"

namespace {

using namespace pack;

// Printed to stdout for --help, -h or help as the command. A usage error does not print it: main
// writes one line that points to the help through help_for. The statuses promised at its end come
// from main's handlers, 2 for usage_error and 1 for refusal, so the text and those handlers must
// change together.
constexpr const char* usage_text =
    "usage: kestrin-pack COMMAND ...\n"
    "\n"
    "  compress KERNEL -o STREAM [--lc N] [--lp N] [--pb N] [--dict SIZE] [--preset P]\n"
    "      compress a raw kernel into the loader's LZMA stream\n"
    "  check [--unchecked] STREAM\n"
    "      check a stream against the loader's limits before it goes into an image\n"
    "  image [--unchecked] --linked LINK.elf --stream STREAM --bin OUT.bin --elf OUT.elf\n"
    "      check the loader's link, cut the raw image out of it and wrap it\n"
    "  wrap IMAGE.bin -o OUT.elf\n"
    "      wrap any raw image in the loader's ELF file\n"
    "\n"
    "'kestrin-pack COMMAND --help' tells more. Options and operands come in any\n"
    "order; '--' ends the options. Errors: one line on stderr and status 1; a bad\n"
    "command line: status 2. Outputs are written only when every check has\n"
    "passed, none over an input, each placed in one step.\n";

// The ranges in this text are typed by hand, and nothing ties them to the code. The limits on lc,
// lp, pb and the dictionary are enforced in compress_options_from, so a change there needs the
// same change here.
constexpr const char* compress_help =
    "usage: kestrin-pack compress KERNEL -o STREAM [options]\n"
    "\n"
    "Compresses the raw kernel KERNEL (1 to 0x1FFF000 bytes) with liblzma as an\n"
    "LZMA1 stream with a 13-byte header and writes the kernel's exact size into\n"
    "the header, as the loader needs, and checks the result as 'kestrin-pack\n"
    "check' does. A KERNEL that is no raw image is refused, saying what it is:\n"
    "an ELF file (with its load address and entry point), a legacy U-Boot image,\n"
    "an .xz, gzip, bzip2, lz4 or zstd file, or an LZMA stream that decodes to its\n"
    "last byte or to padding; one that only begins like an ELF file, a U-Boot\n"
    "image or an LZMA stream, or that does not compress, is packed with a warning.\n"
    "\n"
    "  -o STREAM       output file (a symlink is followed and its target replaced\n"
    "                  in one step; a device or FIFO is written through)\n"
    "  --lc N          literal context bits, 0 to 4 (default 1)\n"
    "  --lp N          literal position bits, 0 to 4 (default 2); lc + lp <= 4\n"
    "  --pb N          position bits, 0 to 4 (default 2)\n"
    "  --dict SIZE     dictionary size in bytes, or with K or M (KiB, MiB);\n"
    "                  4K to 1536M (default 8M)\n"
    "  --preset P      liblzma preset 0 to 9, 'e' added for extreme (default 9e)\n";

// Two of the numbers follow from the LZMA format. The properties byte is below 225 because it
// packs lc (9 values), lp (5) and pb (5), and 9 * 5 * 5 = 225. The 18 bytes are the 13-byte header
// and the 5 bytes that start the range decoder.
constexpr const char* check_help =
    "usage: kestrin-pack check [--unchecked] STREAM\n"
    "\n"
    "Names an .xz, gzip, bzip2, lz4, zstd or ELF file or a U-Boot image, then\n"
    "runs the loader's own header reader and decoder over STREAM, as the loader\n"
    "will, and passes it when, and only when, the loader would decode exactly the\n"
    "size in its header and say done!: at least 18 bytes; properties byte below\n"
    "225; size in the header neither 0, nor all ones, nor above 0x1FFF000, with a\n"
    "high word of 0; a decode that neither runs out of input, nor reaches before\n"
    "the start of its output, nor fails the final input test, nor meets an end\n"
    "marker before that size. Bytes after the last one that the decode needs are\n"
    "accepted with a warning. Where liblzma can decode the stream too (lc + lp at\n"
    "most 4, first range-coder byte 0) it does, and a stream on which the two\n"
    "decoders differ is refused. Whether the image fits (image_end - link_address\n"
    "<= 0x1FFF000) only the link tells: 'image' checks it.\n"
    "\n"
    "  --unchecked     skip the checks, with a warning. For tests only: it builds\n"
    "                  images around streams that the loader itself must refuse;\n"
    "                  no stream that the loader accepts needs it\n";

// The parts of the layout listed here are the rules that link_layout::check applies one after
// another; a rule added there belongs in this text too.
constexpr const char* image_help =
    "usage: kestrin-pack image [--unchecked] --linked LINK.elf --stream STREAM\n"
    "                          --bin OUT.bin --elf OUT.elf\n"
    "\n"
    "Checks the layout of LINK.elf, the loader linked with boot/loader.ld around\n"
    "STREAM (startup first; zero fill to 16; strings from a multiple of 16, the\n"
    "first one zero word; the stream right after them and ending the image;\n"
    "image_end, globals, stack and workspace where they belong; image_end -\n"
    "link_address <= 0x1FFF000), checks STREAM as 'check' does, then writes the\n"
    "raw image [link_address, payload_end) to OUT.bin and its ELF wrapping to\n"
    "OUT.elf, and prints the layout's addresses and the end of the RAM that the\n"
    "loader needs. Both files are written and read back before either is placed;\n"
    "OUT.elf is placed last, so it is never older than the OUT.bin it wraps.\n"
    "\n"
    "  --unchecked     skip the stream's checks, for tests only (the layout is\n"
    "                  always checked)\n";

// The address and the size limit are literal text here, while wrap itself takes them from
// layout::load_address and elf_wrap::max_image_size. If either constant changes, this text has to
// follow by hand.
constexpr const char* wrap_help =
    "usage: kestrin-pack wrap IMAGE.bin -o OUT.elf\n"
    "\n"
    "Wraps a raw image of 1 to 0x1FFF000 bytes in the loader's ELF file: one\n"
    "loadable segment at 0x80001000, entry at its first byte, section .text and\n"
    "the symbols startup and _binary_loader_bin_start/_end/_size.\n";

// The command line of one subcommand: options with values, flags, and the
// rest in order.
struct command_line {
    // Keyed by the option as it is written in the call to parse, dashes included: "-o" or "--lc".
    // An abbreviated long option that getopt_long accepts is still stored under its full name.
    std::map<std::string, std::string> values;
    // Options without a value. Giving one twice has no further effect, unlike an option with a
    // value, which parse refuses the second time.
    std::set<std::string> flags;
    std::vector<std::string> positional;
    // Each subcommand looks at this before it asks for operands or required options, so "compress
    // --help" works without a KERNEL or -o. Parsing still comes first, so an unknown option beside
    // --help is a usage error.
    bool help = false;

    bool has(const std::string& option) const { return values.count(option) != 0; }

    // Reading a required option is also the test that it was given: a missing one ends the command
    // with a usage error. For an optional one, ask has() first. The reference points into values,
    // so the command_line must outlive it.
    const std::string& value(const std::string& option) const
    {
        auto it = values.find(option);
        if (it == values.end()) {
            throw usage_error("missing " + option);
        }
        return it->second;
    }
};

// getopt_long over one subcommand's arguments: "--opt value", "--opt=value",
// "-o value" and "-ovalue", options and operands in any order, and "--"
// before operands that start with a dash.
command_line parse(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                   const std::set<std::string>& flags)
{
    // getopt_long skips the first element as the program's name, so one is put in front of the
    // subcommand's own arguments.
    std::vector<std::string> argv_text = {"kestrin-pack"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once argv_text is complete. Adding a string later could move the
    // others and leave these pointers dangling. The loop variable is a reference for the same
    // reason: a copy's data would be gone after each pass.
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Long options answer with 256 + their index in names; a leading ':'
    // makes a missing value ':' rather than '?'.
    constexpr int first_long = 256;
    // Short options are collected here and long ones in names. For compress this ends as ":ho:",
    // where the colon after o says that -o takes a value.
    std::string shorts = ":h";
    std::vector<std::string> names;
    std::vector<option> longs = {{"help", no_argument, nullptr, 'h'}};
    // The sets are walked in sorted order, options with values first. For compress, "--dict"
    // becomes names[0] and answers with 256, "--lc" becomes names[1] and answers with 257.
    for (const auto* set : {&with_value, &flags}) {
        for (const std::string& name : *set) {
            const int has_arg = set == &with_value ? required_argument : no_argument;
            if (name.rfind("--", 0) == 0) {
                names.push_back(name);
            } else {
                shorts += name.substr(1, 1) + (has_arg == required_argument ? ":" : "");
            }
        }
    }
    // This is a second loop because the table keeps pointers into the strings of names, which must
    // have stopped growing by then. The + 2 skips the two dashes, as getopt_long wants the bare
    // name.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int has_arg = with_value.count(names[i]) != 0 ? required_argument : no_argument;
        longs.push_back({names[i].c_str() + 2, has_arg, nullptr, first_long + static_cast<int>(i)});
    }
    // getopt_long has no count of its table and stops at an entry of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});

    // The way back from getopt_long's answer to the option's spelling: 257 gives names[1], and 'o'
    // gives "-o". It is also applied to optopt, which holds the same codes when a value is
    // missing.
    const auto name_of = [&](int c) {
        return c >= first_long ? names[static_cast<std::size_t>(c - first_long)]
                               : std::string("-") + static_cast<char>(c);
    };
    command_line cl;
    const int argc = static_cast<int>(argv.size() - 1);
    optind = 0; // a full reset, for a second parse in one process
    // Keeps getopt_long from printing its own messages, so that an error stays the single line
    // that main writes.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) {
            break;
        }
        if (c == 'h') {
            cl.help = true;
        } else if (c == ':') {
            throw usage_error(name_of(optopt) + " needs a value");
        } else if (c == '?') {
            // An unknown short option leaves its character in optopt. For an unknown long one
            // there is no such character, so the message quotes the argument just scanned, which
            // is the one before optind.
            const bool short_option = optopt > 0 && optopt < first_long;
            throw usage_error("unknown option " +
                              (short_option ? name_of(optopt) : std::string(argv[optind - 1])));
        } else if (with_value.count(name_of(c)) != 0) {
            // emplace does not overwrite, and its second result is false when the key is already
            // there. So "--lc 1 --lc 2" is an error rather than the last one silently winning.
            if (!cl.values.emplace(name_of(c), optarg).second) {
                throw usage_error(name_of(c) + " given twice");
            }
        } else {
            cl.flags.insert(name_of(c));
        }
    }
    // getopt_long moves the operands behind the options as it scans, which is why argv is an array
    // of its own. From optind on there are operands only, in the order given.
    for (int i = optind; i < argc; ++i) {
        cl.positional.push_back(argv[static_cast<std::size_t>(i)]);
    }
    return cl;
}

// Called after the test for help and before any file is opened. The text in what completes
// "expects ...", so it reads as a noun phrase.
void expect_positional(const command_line& cl, std::size_t count, const char* what)
{
    if (cl.positional.size() != count) {
        throw usage_error(std::string("expects ") + what);
    }
}

// A decimal or 0x-hexadecimal number in [min, max], with an optional K or
// M suffix (times 1024 or 1024 * 1024) where suffixes are allowed.
std::uint32_t number(const std::string& option, const std::string& text, std::uint64_t min,
                     std::uint64_t max, bool suffixes = false)
{
    // Returns the exception instead of throwing it, so that each place that uses it says "throw"
    // and is visibly an exit.
    const auto bad = [&] {
        return usage_error(option + " " + text + " is not a number from " + std::to_string(min) +
                           " to " + std::to_string(max) +
                           (suffixes ? ", nor one with K, KiB, M or MiB in that range" : ""));
    };
    // strtoull accepts a minus sign and negates the result as an unsigned value, so "-1" would
    // come back as a huge number instead of an error. Signs are therefore turned away before it
    // sees the text.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        throw bad();
    }
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Whatever strtoull did not consume. For "8M" the number is 8 and the suffix "M", which gives
    // 8 << 20 = 8388608. Where suffixes are not allowed, any rest at all is an error.
    const std::string suffix(end);
    if (suffixes && (suffix == "K" || suffix == "KiB")) {
        v <<= 10;
    } else if (suffixes && (suffix == "M" || suffix == "MiB")) {
        v <<= 20;
    } else if (!suffix.empty()) {
        throw bad();
    }
    // The first test catches text without digits: a lone "K" passes as a suffix with the value 0,
    // and only end still being at the start gives it away. A number without a suffix that is too
    // large for strtoull comes back as the largest value and fails the test against max.
    if (end == text.c_str() || v < min || v > max) {
        throw bad();
    }
    // The cast loses nothing as long as callers keep max within 32 bits. The largest one used is
    // 1536 << 20 = 0x60000000.
    return static_cast<std::uint32_t>(v);
}

// An output that is an input, or another output, would destroy a file
// before or while it is used: refused by file identity, however spelled.
struct named_input {
    // The role of the file, used in the message if an output turns out to be the same file.
    const char* what;
    // A reference, like the path in named_output: these structs are built in the call to
    // refuse_shared_files and are not meant to be kept beyond it.
    const files::input& file;
};
struct named_output {
    const char* what;
    const std::string& path;
};

void refuse_shared_files(std::initializer_list<named_input> inputs,
                         std::initializer_list<named_output> outputs)
{
    // Holds a description and an identity for each file already spoken for. It starts with the
    // inputs, and each accepted output joins it. For image, --bin is compared with the stream and
    // the link, and --elf with those two and --bin.
    std::vector<std::pair<std::string, files::identity>> taken;
    for (const named_input& in : inputs) {
        taken.emplace_back(std::string(in.what) + " " + in.file.path(), in.file.id());
    }
    for (const named_output& out : outputs) {
        const files::identity id = files::identify(out.path);
        for (const auto& [what, other] : taken) {
            if (other == id) {
                throw refusal(out.path, "is the same file as the " + what + " (each output " +
                                            "must be a file of its own); nothing written");
            }
        }
        taken.emplace_back(std::string(out.what) + " " + out.path, id);
    }
}

// A link of the loader holds its image (at most 0x1FFF000 bytes) and the
// symbols; twice the image is far more than any link needs.
constexpr std::uint64_t max_link_size = std::uint64_t{2} * elf_wrap::max_image_size;

// Options that are not given keep the defaults of stream::compress_options. Apart from what number
// and value throw, this is where combinations that liblzma would not take become usage errors,
// before the kernel is opened.
stream::compress_options compress_options_from(const command_line& cl)
{
    stream::compress_options o;
    constexpr std::uint32_t bits_max = 4;
    if (cl.has("--lc")) {
        o.lc = number("--lc", cl.value("--lc"), 0, bits_max);
    }
    if (cl.has("--lp")) {
        o.lp = number("--lp", cl.value("--lp"), 0, bits_max);
    }
    if (cl.has("--pb")) {
        o.pb = number("--pb", cl.value("--pb"), 0, bits_max);
    }
    // Tested on the final values, so a default counts as well: "--lc 3" alone meets the default lp
    // of 2 named in the help, which makes 5, and is refused until --lp is lowered too.
    if (o.lc + o.lp > bits_max) {
        throw usage_error("lc + lp is " + std::to_string(o.lc + o.lp) + " (liblzma allows 4)");
    }
    if (cl.has("--dict")) {
        // The upper bound is written as a shift of an unsigned 1536, because 1536 * 1024 * 1024 is
        // above what a plain int holds on paper only by a small margin, and the shift shows the M
        // directly.
        o.dictionary_size = number("--dict", cl.value("--dict"), 4096, 1536u << 20, true);
    }
    if (cl.has("--preset")) {
        // One digit, and 'e' for liblzma's extreme variant, as xz writes it.
        const std::string& p = cl.value("--preset");
        // Decides which length is right. "9e" is extreme and must have 2 characters; "12" is not
        // extreme, must have 1, and is refused. The test for an empty string stands before the
        // first use of p[0].
        o.extreme = p.size() == 2 && p[1] == 'e';
        if (p.empty() || p[0] < '0' || p[0] > '9' || p.size() != (o.extreme ? 2u : 1u)) {
            throw usage_error("--preset " + p + " is not a preset from 0 to 9, with or without e");
        }
        o.preset = static_cast<std::uint32_t>(p[0] - '0');
    }
    return o;
}

// A warning and no more: the exit status stays as it is. With 3 unused bytes in a stream of 100,
// it says that the decode needs 97 of its 100 bytes.
void warn_unused(const std::string& stream_path, const stream::verdict& v, std::size_t length)
{
    if (v.unused != 0) {
        const char* const verb = v.unused == 1 ? "is" : "are";
        std::fprintf(stderr,
                     "kestrin-pack: warning: %s: the last %s of the stream %s unused "
                     "(the decode needs %llu of its %zu bytes)\n",
                     stream_path.c_str(), count(v.unused, "byte").c_str(), verb,
                     static_cast<unsigned long long>(length - v.unused), length);
    }
}

// Every step that can turn the kernel or the stream down comes before files::write_all, so a
// refusal leaves no new output behind. The finished stream is put through stream::check like one
// from outside, under the name of the output file.
int compress(const std::vector<std::string>& args)
{
    const command_line cl = parse(args, {"-o", "--lc", "--lp", "--pb", "--dict", "--preset"}, {});
    if (cl.help) {
        std::fputs(compress_help, stdout);
        return 0;
    }
    expect_positional(cl, 1, "one KERNEL");
    const std::string& kernel_path = cl.positional[0];
    const std::string& out_path = cl.value("-o");
    const stream::compress_options o = compress_options_from(cl);

    const files::input kernel_file(kernel_path);
    // Comes before the kernel is read and long before anything is written, so "-o" naming the
    // kernel itself is caught while the kernel is still intact.
    refuse_shared_files({{"kernel", kernel_file}}, {{"output -o", out_path}});
    // Only a size above the limit is judged before reading: some files
    // (in /proc) give 0 for a size and hold more.
    if (kernel_file.size() != 0) {
        stream::check_kernel_size(kernel_file.size(), kernel_path);
    }
    const bytes kernel = kernel_file.read(layout::max_kernel_size);
    // A file that is certainly in another format has already thrown inside check_kernel. A value
    // here is the weaker case, a resemblance, and packing goes on after the warning.
    if (const auto seen = formats::check_kernel(kernel, kernel_path)) {
        std::fprintf(stderr, "kestrin-pack: warning: %s: %s\n", kernel_path.c_str(), seen->c_str());
    }
    const bytes out = stream::compress(kernel, o, kernel_path);
    // No stream it writes can be refused later for its size: a stream
    // too large for any image is the kernel's fault.
    if (out.size() > stream::max_stream_size) {
        // Names the kernel and not the output, since the stream does not exist as a file yet and
        // the remedy is a smaller kernel.
        throw refusal(kernel_path, "kernel compresses to a stream of " +
                                       std::to_string(out.size()) +
                                       " bytes, larger than any image can hold (at most " +
                                       hex(stream::max_stream_size) + ")");
    }
    // Code compresses well below its size: a kernel that does not is most
    // likely compressed already, in a format not known by its first bytes.
    if (out.size() >= kernel.size()) {
        std::fprintf(stderr,
                     "kestrin-pack: warning: %s: kernel does not compress (its stream is %s, the "
                     "kernel %s): it may be compressed already\n",
                     kernel_path.c_str(), count(out.size(), "byte").c_str(),
                     count(kernel.size(), "byte").c_str());
    }
    // The same limits as 'check', so that no stream it writes is refused later.
    warn_unused(out_path, stream::check(out, out_path), out.size());
    const files::output outputs[] = {{out_path, out}};
    files::write_all(outputs);

    // The report is read back from the stream just written, not from the options, so it shows what
    // the loader will find in the header. Only the preset comes from the options, as the header
    // has no field for it.
    const stream::header h = stream::read_header(out);
    std::printf("kestrin-pack: compressed %s (%zu bytes) to %s (%zu bytes, %.1f%%)\n",
                kernel_path.c_str(), kernel.size(), out_path.c_str(), out.size(),
                100.0 * static_cast<double>(out.size()) / static_cast<double>(kernel.size()));
    std::printf("  properties 0x%02X (lc %u, lp %u, pb %u), dictionary %u bytes, preset %u%s, "
                "size in header %u\n",
                h.properties, h.lc, h.lp, h.pb, h.dictionary_size, o.preset, o.extreme ? "e" : "",
                h.kernel_size());
    return 0;
}

void warn_unchecked(const std::string& stream_path)
{
    std::fprintf(stderr,
                 "kestrin-pack: warning: %s: stream not checked (--unchecked); the loader may "
                 "refuse it\n",
                 stream_path.c_str());
}

// Without --unchecked, a stream that fails ends in the refusal thrown by stream::check, so the
// lines printed below it are reached only by a stream that passed.
int check(const std::vector<std::string>& args)
{
    const command_line cl = parse(args, {}, {"--unchecked"});
    if (cl.help) {
        std::fputs(check_help, stdout);
        return 0;
    }
    expect_positional(cl, 1, "one STREAM");
    const std::string& path = cl.positional[0];
    const files::input file(path);
    // Judges the size before the contents are read, and applies with --unchecked as well.
    stream::check_stream_size(file.size(), path);
    if (cl.flags.count("--unchecked") != 0) {
        file.read(stream::max_startup_copy);
        warn_unchecked(path);
        return 0;
    }
    const bytes s = file.read(stream::max_startup_copy);
    const stream::verdict v = stream::check(s, path);
    warn_unused(path, v, s.size());
    const stream::header& h = v.h;
    std::printf("kestrin-pack: %s: ok: %s, properties 0x%02X (lc %u, lp %u, pb %u), "
                "dictionary %s, decodes to exactly %s\n",
                path.c_str(), count(s.size(), "byte").c_str(), h.properties, h.lc, h.lp, h.pb,
                count(h.dictionary_size, "byte").c_str(), count(h.kernel_size(), "byte").c_str());
    // The verdict says whether liblzma decoded the stream too. If it did not, no_second_opinion
    // carries the reason, and the stream has still passed the loader's own decoder.
    if (v.second_opinion) {
        std::printf("  the loader's decoder and liblzma agree on every byte\n");
    } else {
        std::printf("  decoded by the loader's decoder only: %s\n", v.no_second_opinion);
    }
    return 0;
}

// The loader runs in kseg0, which maps physical address 0 here.
constexpr std::uint32_t kseg0_base = 0x80000000;

void print_workspace(const link_layout::image_layout& l, std::span<const std::uint8_t> s)
{
    // With --unchecked the stream may be empty or begin with any byte. The empty test must come
    // first, as s[0] is read right after it, and a byte at or above the limit has no lc and lp to
    // work out.
    if (s.empty() || s[0] >= lzma_properties_limit) {
        std::printf("  workspace         none: the stream's properties byte is not valid\n");
        return;
    }
    // The properties byte is (pb * 5 + lp) * 9 + lc. For 0x6D, which is 109: 109 % 9 gives lc 1,
    // and 109 % 45 is 19, where 19 / 9 gives lp 2. pb is not taken out, because the workspace's
    // size is computed from lc and lp alone.
    const std::uint32_t lc = s[0] % 9;
    const std::uint32_t lp = s[0] % 45 / 9;
    const std::uint32_t size = stream::workspace_bytes(lc, lp);
    // Added in 64 bits so that a workspace near the top of the address space cannot wrap round to
    // a small end address.
    const std::uint64_t workspace_end = std::uint64_t{l.workspace_start} + size;
    std::printf("  workspace         %s to %s (lc %u, lp %u: %u bytes)\n",
                hex(l.workspace_start).c_str(), hex(workspace_end).c_str(), lc, lp, size);
    // The workspace lies last in memory, so its end is the amount of RAM needed. Subtracting
    // kseg0_base turns the address into a physical one: 0x82000000 becomes 0x02000000.
    std::printf("  RAM needed        up to physical %s (the workspace's end)\n",
                hex(workspace_end - kseg0_base).c_str());
}

// The stream is judged before the link, so a bad stream is reported as such and not as a fault of
// the layout. Both outputs are handed over in a single call once stream and link have passed.
int image(const std::vector<std::string>& args)
{
    const command_line cl =
        parse(args, {"--linked", "--stream", "--bin", "--elf"}, {"--unchecked"});
    if (cl.help) {
        std::fputs(image_help, stdout);
        return 0;
    }
    expect_positional(cl, 0, "no arguments besides its options");
    const std::string& link_path = cl.value("--linked");
    const std::string& stream_path = cl.value("--stream");
    const std::string& bin_path = cl.value("--bin");
    const std::string& elf_path = cl.value("--elf");
    // Affects stream::check alone. The size limits, the layout and the comparison of the payload
    // with the stream still apply.
    const bool checked = cl.flags.count("--unchecked") == 0;

    const files::input stream_file(stream_path);
    const files::input link_file_in(link_path);
    refuse_shared_files({{"stream", stream_file}, {"link", link_file_in}},
                        {{"output --bin", bin_path}, {"output --elf", elf_path}});
    // The stream first, as 'check' judges it; the image's size is
    // checked with the link, below.
    stream::check_stream_size(stream_file.size(), stream_path);
    if (link_file_in.size() > max_link_size) {
        throw refusal(link_path, "link is " + std::to_string(link_file_in.size()) +
                                     " bytes, larger than any link of the loader (at most " +
                                     hex(max_link_size) + ": twice the largest image)");
    }
    // The stream is read once. The same bytes are checked here and later compared with the payload
    // inside the link, so what was checked is what ends up in the image.
    const bytes s = stream_file.read(stream::max_startup_copy);
    if (checked) {
        warn_unused(stream_path, stream::check(s, stream_path), s.size());
    } else {
        warn_unchecked(stream_path);
    }
    const bytes link_file = link_file_in.read(max_link_size);
    const link_layout::image_layout l =
        link_layout::check(elf_read::parse(link_file, link_path), s, link_path, stream_path);
    // Wraps the very bytes that go to --bin, so the two outputs cannot differ in their contents.
    const bytes elf = elf_wrap::wrap(l.image);
    // The order of the entries counts: the ELF file stands last to match the promise in image_help
    // that it is placed after the raw image it wraps.
    const files::output outputs[] = {{bin_path, l.image}, {elf_path, elf}};
    files::write_all(outputs);

    std::printf("kestrin-pack: wrote %s (raw image) and %s (ELF wrapping, %zu bytes)\n",
                bin_path.c_str(), elf_path.c_str(), elf.size());
    std::printf("  image size S      %s (%zu bytes)\n", hex(l.image.size()).c_str(),
                l.image.size());
    std::printf("  payload_start     %s\n", hex(l.payload_start).c_str());
    std::printf("  payload_end       %s\n", hex(l.payload_end).c_str());
    std::printf("  image_end         %s\n", hex(l.image_end).c_str());
    std::printf("  stack_top         %s\n", hex(l.stack_top).c_str());
    // Gets the raw stream instead of a parsed header, because with --unchecked there may be no
    // valid header to parse.
    print_workspace(l, s);
    return 0;
}

int wrap(const std::vector<std::string>& args)
{
    const command_line cl = parse(args, {"-o"}, {});
    if (cl.help) {
        std::fputs(wrap_help, stdout);
        return 0;
    }
    expect_positional(cl, 1, "one IMAGE.bin");
    const std::string& image_path = cl.positional[0];
    const std::string& out_path = cl.value("-o");
    const files::input image_file(image_path);
    refuse_shared_files({{"image", image_file}}, {{"output -o", out_path}});
    // Used twice: on the reported size, to turn away a file that is too large before reading it,
    // and on the bytes actually read. The second call is what catches an empty image, as a
    // reported size of 0 is let through to the read.
    const auto refuse_size = [&](std::uint64_t size) {
        if (size == 0 || size > elf_wrap::max_image_size) {
            throw refusal(image_path, "image is " + std::to_string(size) + " bytes (1 to " +
                                          hex(elf_wrap::max_image_size) +
                                          ", so that it ends below the link address when "
                                          "loaded)");
        }
    };
    // Only a size above the limit is judged before reading, as for compress.
    if (image_file.size() != 0) {
        refuse_size(image_file.size());
    }
    const bytes img = image_file.read(elf_wrap::max_image_size);
    refuse_size(img.size());
    const bytes elf = elf_wrap::wrap(img);
    const files::output outputs[] = {{out_path, elf}};
    files::write_all(outputs);
    std::printf("kestrin-pack: wrote %s (ELF wrapping of %s: %zu bytes at %s, file %zu bytes)\n",
                out_path.c_str(), image_path.c_str(), img.size(), hex(layout::load_address).c_str(),
                elf.size());
    return 0;
}

// What a usage error points to for help: the tool, or the subcommand.
std::string help_for = "kestrin-pack --help";

// Picks the subcommand by its first argument and returns its exit status. Errors do not come back
// this way: they travel as exceptions to main.
int run(const std::vector<std::string>& args)
{
    if (args.empty()) {
        throw usage_error("no command given");
    }
    const std::string& command = args[0];
    // Set before the subcommand runs, because a usage error thrown inside it goes straight to
    // main, which reads help_for. For a name that matches no subcommand it is set back below, so
    // that the message does not point to help that does not exist.
    help_for = "kestrin-pack " + command + " --help";
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "compress") {
        return compress(rest);
    }
    if (command == "check") {
        return check(rest);
    }
    if (command == "image") {
        return image(rest);
    }
    if (command == "wrap") {
        return wrap(rest);
    }
    help_for = "kestrin-pack --help";
    throw usage_error("unknown command " + command);
}

} // namespace

// The one place where errors become messages and statuses. usage_error gives 2 and a pointer to
// help; refusal gives 1 and begins with the file it concerns; running out of memory gives 1 as
// well.
int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const usage_error& e) {
        std::fprintf(stderr, "kestrin-pack: %s (see %s)\n", e.what(), help_for.c_str());
        return 2;
    } catch (const refusal& e) {
        std::fprintf(stderr, "kestrin-pack: %s: %s\n", e.file().c_str(), e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kestrin-pack: out of memory\n");
        return 1;
    }
}
