// The stream checks through the tool: every refusal, from 'check' and from
// 'image', with its one-line message and no file left behind; the streams
// that must pass although they are unusual; and --unchecked.
#include <cctype>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <lzma.h>
#include <string>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"
#include "tools/errors.h"
#include "tools/stream.h"

namespace {

using pack::bytes;

// A kernel with both repeats and noise, so that its stream holds literals,
// matches and reps.
bytes sample_kernel()
{
    // One round adds 45 bytes of text and 37 of noise, so 200 rounds give 82 * 200 = 16400 bytes.
    // The refusal messages below spell out that number, so a change to the text, the noise length
    // or the round count has to be carried into them.
    bytes k;
    const std::string text = "Kestrin test kernel: some text that repeats. ";
    for (int i = 0; i < 200; ++i) {
        k.insert(k.end(), text.begin(), text.end());
        // The round number is the seed, so the noise differs from round to round and only the text
        // repeats.
        const bytes n = pack_test::noise(37, static_cast<std::uint32_t>(i));
        k.insert(k.end(), n.begin(), n.end());
    }
    return k;
}

const bytes& kernel()
{
    // Built on the first call and kept, so the streams, the header sizes and the expected counts
    // all refer to the same bytes.
    static const bytes k = sample_kernel();
    return k;
}

// The tool's own stream: liblzma's end marker after the data.
const bytes& good_stream()
{
    static const bytes s = pack::stream::compress(kernel(), {}, "kernel");
    return s;
}

// The same kernel as liblzma writes it with no end marker, behind a header
// made here.
bytes stream_without_end_marker(const bytes& k)
{
    // Preset 6 fills in all the encoder settings. The three set after it must agree with the
    // properties byte written below, since a raw encoder stores none of them in its output.
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 6);
    o.lc = 1;
    o.lp = 2;
    o.pb = 2;
    // LZMA1EXT takes flags that say whether an end marker may be written. With 0 there is none,
    // and the size in the header alone tells a decoder where to stop.
    o.ext_flags = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    // Room for the header plus twice the input and a little more, so that a single lzma_code call
    // can finish. For 16400 bytes that is 33837.
    bytes out(13 + k.size() * 2 + 1024);
    s.next_in = k.data();
    s.avail_in = k.size();
    s.next_out = out.data() + 13;
    s.avail_out = out.size() - 13;
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // total_out counts only what the encoder wrote, not the 13 bytes left free in front of it.
    out.resize(13 + s.total_out);
    lzma_end(&s);
    // The properties byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 2) * 9 + 1 = 109 = 0x6D.
    out[0] = 0x6D;
    // The dictionary size takes bytes 1 to 4 and the unpacked size bytes 5 to 12, which completes
    // the 13-byte header. 8 MiB is also the dictionary of preset 6.
    pack::put32(out, 1, 8u << 20);
    pack::put64(out, 5, k.size());
    return out;
}

bytes with_size(bytes s, std::uint64_t size)
{
    // The stream is taken by value here and in the next three helpers, so the shared good stream
    // is never altered. Only the eight size bytes change; the data still decodes to its old
    // length.
    pack::put64(s, 5, size);
    return s;
}

bytes with_byte(bytes s, std::size_t at, std::uint8_t value)
{
    s[at] = value;
    return s;
}

bytes cut(bytes s, std::size_t drop)
{
    // drop must not exceed the stream's size, or the unsigned subtraction wraps round. The 17-byte
    // case passes size - 17 to keep exactly the first 17 bytes.
    s.resize(s.size() - drop);
    return s;
}

bytes appended(bytes s, const bytes& tail)
{
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

// A well-formed header for a small kernel, then range-coded noise.
bytes noise_stream()
{
    // The header keeps the valid properties and dictionary size and claims 5000 bytes, so the
    // header checks pass and the refusal has to come from decoding.
    bytes s = with_size(bytes(good_stream().begin(), good_stream().begin() + 13), 5000);
    bytes n = pack_test::noise(3000, 99);
    n[0] = 0; // the range coder's first byte is always 0
    return appended(s, n);
}

// Its properties byte would be (4 * 5 + 4) * 9 + 8 = 224, the largest in range. liblzma takes lc +
// lp up to 4 only, so it cannot produce or decode such a stream, and a stored one is used.
const std::string lc8_lp4_pb4 =
    std::string(KESTRIN_SOURCE_DIR) + "/tests/fuzz/corpus/decoder/seed-code-lc8-lp4-pb4";

// '#' in an expected message stands for a decimal number, so that a message
// can be matched without pinning how far liblzma got.
bool matches(const std::string& pattern, const std::string& text)
{
    // t walks through the text while p walks through the pattern. They part at a '#', where p
    // moves by one and t by the length of the number.
    std::size_t t = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '#') {
            // The end of the text is tested first, so text[t] is never read past it.
            if (t == text.size() || text[t] != pattern[p]) {
                return false;
            }
            ++t;
            continue;
        }
        const std::size_t start = t;
        // All digits in a row are taken and none is given back, so a '#' directly followed by a
        // digit in the pattern could never match. In "# of 16400" the space ends the number. The
        // cast is needed because isdigit is undefined for negative char values.
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) {
            ++t;
        }
        // A '#' needs at least one digit, so a message that lost its number does not match.
        if (t == start) {
            return false;
        }
    }
    // The text must be used up too, so a second line after the expected one makes the match fail.
    return t == text.size();
}

// message holds only what follows the tool's name and the file's path; the test adds both.
struct refusal_case {
    const char* what;
    std::function<bytes()> stream; // nullptr: no file at all
    const char* message;
    bool image_too = true; // 'image' refuses it with the same message
};

// The streams are functions, so they are built when the test runs and not while this table is
// initialised. A null function means that the file is never created, while one that returns no
// bytes creates an empty file, and the two have different messages. The size limits are probed
// from just outside: 17 bytes against 18, properties 225 against 224, and 0x1FFF001 against
// 0x1FFF000.
const refusal_case refusal_cases[] = {
    {"missing file", nullptr, "cannot open (No such file or directory)"},
    {"17 bytes, one short of the range decoder's start",
     [] { return cut(good_stream(), good_stream().size() - 17); },
     "stream is 17 bytes long, too short to decode (at least 18: the 13-byte header and the "
     "range decoder's 5 start bytes)"},
    {"empty file", [] { return bytes{}; },
     "stream is 0 bytes long, too short to decode (at least 18: the 13-byte header and the "
     "range decoder's 5 start bytes)"},
    {"properties byte 225", [] { return with_byte(good_stream(), 0, 225); },
     "properties byte 225 is out of range (at most 224)"
     "; if this is a raw kernel, use make image KERNEL= with it"},
    {"properties byte 255", [] { return with_byte(good_stream(), 0, 255); },
     "properties byte 255 is out of range (at most 224)"
     "; if this is a raw kernel, use make image KERNEL= with it"},
    {"an .xz file",
     [] {
         // A copy, so that writing the magic over its first six bytes leaves the shared stream
         // alone.
         bytes s = good_stream();
         const bytes magic = {0xFD, '7', 'z', 'X', 'Z', 0x00};
         // The first magic byte, 0xFD, is 253 and so also out of range as a properties byte. The
         // expected message requires that the .xz magic is recognised before that range is judged.
         std::copy(magic.begin(), magic.end(), s.begin());
         return s;
     },
     "this is an .xz file, not an lzma_alone stream: unpack it (xz -d) and use make image "
     "KERNEL= with the raw kernel, or write the stream with lzma_alone e"},
    {"properties byte 224 (lc 8, lp 4) over data for lc 1, lp 2",
     [] { return with_byte(good_stream(), 0, 224); },
     "stream does not decode: a match reaches before the start of the output after # of 16400 "
     "bytes (the loader would stop with a data error)"},
    {"high size word 1", [] { return with_size(good_stream(), (1ull << 32) | kernel().size()); },
     "unpacked size in the header is 0x100004010, its high word not 0 (the loader reads the low "
     "word alone, 16400; a stream of a kernel that fits has 0 there)"
     "; if this is a raw kernel, use make image KERNEL= with it"},
    {"size 0", [] { return with_size(good_stream(), 0); },
     "unpacked size in the header is 0 (at least 1)"
     "; if this is a raw kernel, use make image KERNEL= with it"},
    {"size all ones: no size, end marker only", [] { return with_size(good_stream(), ~0ull); },
     "unpacked size in the header is all ones, \"unknown\" (the loader needs the kernel's exact "
     "size): unpack it (xz -d --format=lzma) and use make image KERNEL= with the raw kernel, or "
     "write the stream with lzma_alone e"},
    {"size 0x1FFF001, one above the room below the loader",
     [] { return with_size(good_stream(), 0x1FFF001); },
     "unpacked size in the header is 33550337 bytes, too large for the room below the loader (at "
     "most 0x1FFF000)"},
    {"low size word all ones, high word 0: not the unknown size, but too large",
     [] { return with_size(good_stream(), 0xFFFFFFFF); },
     "unpacked size in the header is 4294967295 bytes, too large for the room below the loader "
     "(at most 0x1FFF000)"},
    {"not decodable: range-coded noise", noise_stream,
     "stream does not decode: a match reaches before the start of the output after 0 of 5000 "
     "bytes (the loader would stop with a data error)"},
    {"size one more than the data holds: the end marker comes early",
     [] { return with_size(good_stream(), kernel().size() + 1); },
     "stream ends early: its end marker comes after 16400 of 16401 bytes (the loader would say "
     "done! and start the kernel with its last 1 byte stale)"},
    {"size 100 more than the data holds",
     [] { return with_size(good_stream(), kernel().size() + 100); },
     "stream ends early: its end marker comes after 16400 of 16500 bytes (the loader would say "
     "done! and start the kernel with its last 100 bytes stale)"},
    {"truncated inside the data", [] { return cut(good_stream(), 100); },
     "stream is truncated: the input runs out after # of 16400 bytes (the loader would stop with "
     "a data error)"},
    {"no end marker, last byte cut", [] { return cut(stream_without_end_marker(kernel()), 1); },
     "stream is truncated: the input runs out after # of 16400 bytes (the loader would stop with "
     "a data error)"},
};

// Both commands must give the same single line for a case. The listing is taken before the first
// run and compared after the last, so it covers what either of them leaves behind.
TEST(stream_refusals, one_line_exit_1_nothing_written)
{
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        const pack_test::scratch dir;
        const std::string stream = dir.path("kernel.lzma");
        // The linked file is empty, so 'image' can only print the expected line if it judges the
        // stream before it complains about this file.
        pack_test::write_file(dir.path("link.elf"), {});
        if (c.stream) {
            pack_test::write_file(stream, c.stream());
        }
        // Names of the input files alone: link.elf, and kernel.lzma unless the case has no file.
        // Hidden names count, so a leftover temporary file shows up as well.
        const std::vector<std::string> inputs = dir.names();
        // Used as a pattern for matches(). The newline at its end makes this the whole of the
        // error output.
        const std::string line = "kestrin-pack: " + stream + ": " + c.message + "\n";

        const auto checked = pack_test::pack_tool({"check", stream});
        // Exactly 1 is asked for, since a program killed by a signal is reported as -1.
        EXPECT_EQ(checked.status, 1);
        EXPECT_TRUE(matches(line, checked.err)) << checked.err;
        EXPECT_EQ(checked.out, "");
        if (!c.image_too) {
            continue;
        }
        const auto imaged =
            pack_test::pack_tool({"image", "--linked", dir.path("link.elf"), "--stream", stream,
                                  "--bin", dir.path("out.bin"), "--elf", dir.path("out.elf")});
        EXPECT_EQ(imaged.status, 1);
        EXPECT_TRUE(matches(line, imaged.err)) << imaged.err;
        EXPECT_EQ(dir.names(), inputs) << "no output or temporary file is left";
    }
}

struct accepted_case {
    const char* what;
    std::function<bytes()> stream;
};

// Each stream departs from the plain case in one way that must not lead to a refusal. Exit status
// 0 is what counts here: the bytes after the end marker still cause a warning, which
// warns_of_unused_bytes covers.
const accepted_case accepted_cases[] = {
    {"the tool's own stream, end marker after the data", [] { return good_stream(); }},
    {"no end marker", [] { return stream_without_end_marker(kernel()); }},
    {"bytes after the end marker, which the loader never reads",
     [] {
         return appended(good_stream(), {0x12, 0x34, 0x56});
     }},
    {"dictionary size 0: the loader's window is its whole output",
     [] {
         bytes s = good_stream();
         // Bytes 1 to 4 are the dictionary size; the data itself stays as it was encoded.
         pack::put32(s, 1, 0);
         return s;
     }},
    {"size one less than the data holds: the loader stops there",
     [] { return with_size(good_stream(), kernel().size() - 1); }},
    {"a first range-coder byte of 0xFF, which the loader ignores",
     [] { return with_byte(good_stream(), 13, 0xFF); }},
    {"lc 8, lp 4, pb 4, beyond liblzma", [] { return pack_test::read_file(lc8_lp4_pb4); }},
    {"one-byte kernel", [] { return pack::stream::compress(bytes{0x42}, {}, "k"); }},
    {"lc 0, lp 0, pb 0: properties byte 0",
     [] {
         // All three at 0 give the smallest properties byte, (0 * 5 + 0) * 9 + 0 = 0, which must
         // not be taken for a missing value.
         return pack::stream::compress(kernel(), {0, 0, 0, 1u << 16, 6, false}, "k");
     }},
    {"lc 4, lp 0, pb 4: the largest that liblzma checks",
     [] {
         // lc + lp is 4, the most that liblzma takes, and pb is at its maximum of 4. The
         // properties byte is (4 * 5 + 0) * 9 + 4 = 184.
         return pack::stream::compress(kernel(), {4, 0, 4, 1u << 16, 6, false}, "k");
     }},
};

TEST(stream_check, accepts)
{
    for (const accepted_case& c : accepted_cases) {
        SCOPED_TRACE(c.what);
        const pack_test::scratch dir;
        const bytes s = c.stream();
        pack_test::write_file(dir.path("s.lzma"), s);
        const auto r = pack_test::pack_tool({"check", dir.path("s.lzma")});
        EXPECT_EQ(r.status, 0) << r.err;
        // The expected size is read from the stream's own header, so one line serves every case:
        // 16400 for the shared kernel, 16399 where the header says one less, and 1 for the
        // one-byte kernel. The cast loses nothing, as an accepted size has a high word of 0.
        const std::string size = pack::count(static_cast<std::uint32_t>(pack::get64(s, 5)), "byte");
        EXPECT_NE(r.out.find("ok: " + std::to_string(s.size()) + " bytes"), std::string::npos)
            << r.out;
        // The newline in the search text pins the end of the line, so nothing may follow the size.
        EXPECT_NE(r.out.find("decodes to exactly " + size + "\n"), std::string::npos) << r.out;
    }
}

// The check watches the decoder's reads through page faults: a signal mask
// that blocks SIGSEGV, as a parent process may pass on, must not kill it.
TEST(stream_check, judges_with_segv_blocked_by_its_parent)
{
    const pack_test::scratch dir;
    // The three extra bytes make the check report something that it learns from watching the
    // reads. Exit status 0 alone would not show that the watching still worked.
    pack_test::write_file(dir.path("s.lzma"), appended(good_stream(), {0, 0, 0}));
    sigset_t segv, previous;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    // A spawned program inherits the signal mask of the thread that starts it, and run() passes no
    // attributes that would reset it. The block is therefore set here, just around the call.
    pthread_sigmask(SIG_BLOCK, &segv, &previous);
    const auto r = pack_test::pack_tool({"check", dir.path("s.lzma")});
    // Put back before the expectations, so that the tests that follow in this process run with the
    // mask they had.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the last 3 bytes of the stream are unused"), std::string::npos) << r.err;
}

// Short of memory, wherever it runs out (the thread for liblzma, the file,
// the loader's decode or liblzma's), the check says so in one line: limits
// of address space from a little above what the program needs to load to
// enough for a stream of the largest kernel.
TEST(stream_check, says_out_of_memory_when_short_of_it)
{
    const pack_test::scratch dir;
    // 0x1FFF000 is the largest size that the header check lets through. Zeros compress to very
    // little, so the file stays small while its decoded output is as large as it can be.
    const bytes zeros(0x1FFF000, 0);
    pack_test::write_file(dir.path("s.lzma"),
                          pack::stream::compress(zeros, {1, 2, 2, 8u << 20, 0, false}, "k"));
    // The limits are 24, 64 and then every 8 MiB up to 192, so 18 runs in all. The fine steps from
    // 64 on let the memory run out at different points of the check.
    for (std::uint32_t mib = 24; mib <= 192; mib += mib < 64 ? 40 : 8) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const auto r =
            pack_test::run({"sh", "-c", "ulimit -v $1 && exec \"$0\" check \"$2\"",
                            KESTRIN_PACK_PATH, std::to_string(mib * 1024), dir.path("s.lzma")});
        // Which limits suffice is left open. What is fixed is the form of a failure: a crash gives
        // -1 from run(), and a different message differs from the one line.
        if (r.status != 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "kestrin-pack: out of memory\n");
        }
    }
}

// Bytes that the decode never needs: accepted, with a warning that counts them.
TEST(stream_check, warns_of_unused_bytes)
{
    // The streams are plain bytes here, not functions, because this table is built inside the
    // running test.
    struct unused_case {
        const char* what;
        bytes stream;
        std::uint64_t unused;
    };
    const bytes plain = stream_without_end_marker(kernel());
    const unused_case cases[] = {
        {"the tool's own stream: its end marker is part of it", good_stream(), 0},
        {"three bytes after the end marker", appended(good_stream(), {0x12, 0x34, 0x56}), 3},
        {"no end marker", plain, 0},
        {"one zero byte after a stream with no end marker", appended(plain, {0}), 1},
        {"4096 bytes after the end marker", appended(good_stream(), bytes(4096, 0xEE)), 4096},
    };
    for (const unused_case& c : cases) {
        SCOPED_TRACE(c.what);
        const pack_test::scratch dir;
        pack_test::write_file(dir.path("s.lzma"), c.stream);
        const auto r = pack_test::pack_tool({"check", dir.path("s.lzma")});
        EXPECT_EQ(r.status, 0) << r.err;
        // The warning is compared with the whole error output, so a case with 0 unused bytes must
        // print nothing there. With one zero byte after a plain stream of n bytes, it must say
        // that the decode needs n of its n + 1 bytes.
        const std::string warning =
            c.unused == 0 ? ""
                          : "kestrin-pack: warning: " + dir.path("s.lzma") + ": the last " +
                                pack::count(c.unused, "byte") + " of the stream " +
                                (c.unused == 1 ? "is" : "are") +
                                " unused (the "
                                "decode needs " +
                                std::to_string(c.stream.size() - c.unused) + " of its " +
                                std::to_string(c.stream.size()) + " bytes)\n";
        EXPECT_EQ(r.err, warning);
    }
}

TEST(stream_check, unchecked_skips_the_checks_with_a_warning)
{
    const pack_test::scratch dir;
    // Properties byte 225 is refused by a normal check, as the table of refusals shows, so status
    // 0 here can only come from skipping it.
    pack_test::write_file(dir.path("bad.lzma"), with_byte(good_stream(), 0, 225));
    const auto r = pack_test::pack_tool({"check", "--unchecked", dir.path("bad.lzma")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kestrin-pack: warning: " + dir.path("bad.lzma") +
                         ": stream not checked (--unchecked); the loader may refuse it\n");
}

TEST(stream_check, unchecked_still_needs_the_file)
{
    const pack_test::scratch dir;
    // none.lzma is never written. The option waives the judgement of the contents, not the need to
    // open the file, and the error is the same as without it.
    const auto r = pack_test::pack_tool({"check", "--unchecked", dir.path("none.lzma")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrin-pack: " + dir.path("none.lzma") +
                         ": cannot open (No such file or directory)\n");
}

} // namespace
