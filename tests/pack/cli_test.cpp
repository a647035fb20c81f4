// The tool's command line: --help everywhere, usage errors (status 2), the
// images that 'wrap' refuses, and outputs that cannot be written, which must
// leave nothing behind and an older file as it was.
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"

namespace {

using pack::bytes;

TEST(cli, every_command_answers_help)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},          {"compress", "--help"}, {"check", "--help"},
        {"image", "--help"}, {"wrap", "--help"},     {"compress", "kernel", "-o", "x", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const auto r = pack_test::pack_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string command = args[0] == "--help" ? "COMMAND" : args[0];
        EXPECT_EQ(r.out.rfind("usage: kestrin-pack " + command, 0), 0u) << r.out;
    }
}

struct usage_case {
    std::vector<std::string> args;
    const char* message;
};

const usage_case usage_cases[] = {
    {{}, "no command given (see kestrin-pack --help)"},
    {{"pack", "x"}, "unknown command pack (see kestrin-pack --help)"},
    {{"check"}, "expects one STREAM (see kestrin-pack check --help)"},
    {{"check", "a", "b"}, "expects one STREAM (see kestrin-pack check --help)"},
    {{"check", "--unchecked=yes", "a"},
     "unknown option --unchecked=yes (see kestrin-pack check --help)"},
    {{"image", "--linked", "l", "--bin", "b", "--elf", "e"},
     "missing --stream (see kestrin-pack image --help)"},
    {{"image", "--linked", "l", "--stream", "s", "--bin", "b", "--elf", "e", "extra"},
     "expects no arguments besides its options (see kestrin-pack image --help)"},
    {{"wrap", "image.bin"}, "missing -o (see kestrin-pack wrap --help)"},
    {{"wrap", "-o"}, "-o needs a value (see kestrin-pack wrap --help)"},
};

TEST(cli, usage_errors_exit_2)
{
    for (const usage_case& c : usage_cases) {
        SCOPED_TRACE(c.message);
        const auto r = pack_test::pack_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("kestrin-pack: ") + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

struct wrap_refusal {
    const char* what;
    std::size_t size; // SIZE_MAX: no file
    const char* message;
};

TEST(cli, wrap_refuses_images_that_cannot_load)
{
    const wrap_refusal cases[] = {
        {"missing image", SIZE_MAX, "cannot open (No such file or directory)"},
        {"empty image", 0,
         "image is 0 bytes (1 to 0x01FFF000, so that it ends below the link address when loaded)"},
        {"image that would reach past the link address", 0x1FFF001,
         "image is 33550337 bytes (1 to 0x01FFF000, so that it ends below the link address when "
         "loaded)"},
    };
    for (const wrap_refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const pack_test::scratch dir;
        if (c.size != SIZE_MAX) {
            pack_test::write_file(dir.path("image.bin"), bytes(c.size, 0x11));
        }
        const auto names = dir.names();
        const auto r =
            pack_test::pack_tool({"wrap", dir.path("image.bin"), "-o", dir.path("x.elf")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrin-pack: " + dir.path("image.bin") + ": " + c.message + "\n");
        EXPECT_EQ(dir.names(), names);
    }
}

TEST(cli, an_output_that_cannot_be_written_leaves_nothing)
{
    const pack_test::scratch dir;
    pack_test::write_file(dir.path("image.bin"), bytes(100, 0x11));
    std::filesystem::create_directory(dir.path("taken.elf"));
    struct output_case {
        std::string out;
        std::string message;
    };
    const output_case cases[] = {
        {dir.path("none/x.elf"), "cannot create a file beside it (No such file or directory)"},
        {dir.path("taken.elf"), "is a directory; an output must be a file"},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.out);
        const auto r = pack_test::pack_tool({"wrap", dir.path("image.bin"), "-o", c.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrin-pack: " + c.out + ": " + c.message + "\n");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"image.bin", "taken.elf"}))
            << "no temporary file is left";
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("taken.elf")));
    }
}

// Operands that look like options, after "--", and names with a line feed,
// relative to the folder the tool runs in; values given as --opt=value.
TEST(cli, double_dash_ends_the_options)
{
    const pack_test::scratch dir;
    const std::string kernel = "-kernel\nwith a line feed";
    pack_test::write_file(dir.path(kernel), pack_test::noise(3000, 4));
    const std::string stream = "-stream out";
    const auto compressed = pack_test::run(
        {KESTRIN_PACK_PATH, "compress", "--lc=0", "-o", stream, "--", kernel}, {}, dir.path(""));
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    // lc 0, lp 2, pb 2.
    EXPECT_EQ(pack_test::read_file(dir.path(stream)).at(0), 0 + 9 * 2 + 45 * 2);
    const auto checked =
        pack_test::run({KESTRIN_PACK_PATH, "check", "--", stream}, {}, dir.path(""));
    EXPECT_EQ(checked.status, 0) << checked.err;
    const auto wrapped =
        pack_test::run({KESTRIN_PACK_PATH, "wrap", "-o-x.elf", "--", kernel}, {}, dir.path(""));
    EXPECT_EQ(wrapped.status, 0) << wrapped.err;
    EXPECT_TRUE(pack_test::exists(dir.path("-x.elf")));
}

TEST(cli, a_refusal_leaves_an_older_output_as_it_was)
{
    const pack_test::scratch dir;
    const bytes old = {'o', 'l', 'd'};
    pack_test::write_file(dir.path("k.lzma"), old);
    pack_test::write_file(dir.path("kernel"), {});
    const auto r = pack_test::pack_tool({"compress", dir.path("kernel"), "-o", dir.path("k.lzma")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(pack_test::read_file(dir.path("k.lzma")), old);
}

TEST(cli, wrap_says_what_it_wrote)
{
    const pack_test::scratch dir;
    pack_test::write_file(dir.path("image.bin"), bytes(0x34B76E, 0x11));
    const auto r = pack_test::pack_tool({"wrap", dir.path("image.bin"), "-o", dir.path("x.elf")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kestrin-pack: wrote " + dir.path("x.elf") + " (ELF wrapping of " +
                         dir.path("image.bin") +
                         ": 3454830 bytes at 0x80001000, file 3459340 bytes)\n");
}

} // namespace
