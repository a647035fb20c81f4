// The shell tools as a user meets them: tools/link-image given awkward
// paths and inputs, two builds into one folder, the leftovers of a killed
// build; tools/install-deps while another package manager holds apt's lock;
// the real-kernel fetch when it cannot fetch. The link-image cases need the
// cross-built loader objects ('make target') and are skipped without them.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/pack/support.h"
#include "tools/bytes.h"

namespace {

using pack::bytes;

const std::string source = KESTRIN_SOURCE_DIR;
const std::string link_image = source + "/tools/link-image";
const std::string objects = std::string(KESTRIN_BUILD_ROOT) + "/target";
// A whole stream of 1536 bytes of MIPS code, kept with the fuzz seeds.
const std::string good_stream = source + "/tests/fuzz/corpus/decoder/seed-code-lc1-lp2-pb2";

// link-image as the Makefile runs it, in the folder cwd, within a time limit
// so that a tool waiting on a FIFO fails the case instead of the run.
pack_test::run_result run_link_image(const std::vector<std::string>& args,
                                     const std::string& cwd = "")
{
    std::vector<std::string> argv = {"timeout", "60", link_image};
    argv.insert(argv.end(), args.begin(), args.end());
    return pack_test::run(argv,
                          {{"KESTRIN_CROSS", "mipsel-linux-gnu-"},
                           {"KESTRIN_TARGET_OBJS", objects},
                           {"KESTRIN_PACK", KESTRIN_PACK_PATH}},
                          cwd);
}

class LinkImage : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!pack_test::exists(objects + "/objects.list")) {
            GTEST_SKIP() << "no cross-built loader objects in " << objects << " (make target)";
        }
    }

    pack_test::scratch dir;
};

TEST(LinkImageHelp, PrintsItsUsageAndNothingElse)
{
    const auto r = pack_test::run({link_image, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Links the loader around a compressed kernel stream", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("set -"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

// Names with spaces, a line feed and a leading dash, relative to the folder
// it runs in, for the stream, the kernel and the output folder.
TEST_F(LinkImage, TakesAnyPathAfterADoubleDash)
{
    const std::string stream = "-stream with\na line feed.lzma";
    const std::string kernel = "-kernel with\na line feed";
    pack_test::write_file(dir.path(stream), pack_test::read_file(good_stream));
    pack_test::write_file(dir.path(kernel), pack_test::noise(2000, 7));
    struct path_case {
        std::vector<std::string> args;
        std::string out;
    };
    const path_case cases[] = {
        {{"--", stream, "-out dir\none"}, "-out dir\none"},
        {{"--kernel", "--", kernel, "-out dir\ntwo"}, "-out dir\ntwo"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = run_link_image(c.args, dir.path(""));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char* name : {"loader.elf", "loader.bin", "loader.link.elf"}) {
            EXPECT_TRUE(pack_test::exists(dir.path(c.out) + "/" + name)) << name;
        }
    }
    EXPECT_TRUE(pack_test::exists(dir.path("-out dir\ntwo/kernel.lzma")));
}

TEST_F(LinkImage, RefusesAStreamThatIsNotARegularFile)
{
    const std::string fifo = dir.path("a fifo");
    const std::string folder = dir.path("a folder");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    struct input_case {
        std::string path;
        std::string message;
    };
    const input_case cases[] = {
        {fifo, "is not a regular file but a FIFO (named pipe)"},
        {folder, "is not a regular file but a directory"},
        {dir.path("missing"), "cannot open (No such file or directory)"},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = run_link_image({c.path, dir.path("out")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrin-pack: " + c.path + ": " + c.message + "\n");
        EXPECT_FALSE(pack_test::exists(dir.path("out/loader.elf")));
    }
}

// The Makefile's command lines that name two things, or one that make run
// does not build from: refused before anything is built.
TEST(MakeArguments, RefusesWhatItWouldDropOrMisread)
{
    struct args_case {
        std::vector<std::string> args;
        std::string said;
    };
    const args_case cases[] = {
        {{"image-args", "KERNEL=k", "STREAM=s"},
         "make image: give KERNEL=path/to/raw-kernel or STREAM=path/to/kernel.lzma, not both\n"},
        {{"image-args"},
         "make image: give KERNEL=path/to/raw-kernel or STREAM=path/to/kernel.lzma\n"},
        {{"run-args", "KERNEL=k", "IMAGE=i"},
         "make run: give KERNEL=path/to/raw-kernel or IMAGE=path/to/loader.elf, not both\n"},
        {{"run-args", "STREAM=s"},
         "make run: STREAM= is for make image; build with make image STREAM=..., then boot with "
         "make run IMAGE=build/loader.elf\n"},
    };
    for (const args_case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> argv = {"make", "--no-print-directory", "-s", "-C", source};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = pack_test::run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.said);
    }
}

// make image KERNEL= with the kernel's ELF file instead of its raw image:
// refused in the one line of the packing tool, and no image built.
TEST_F(LinkImage, RefusesAKernelThatIsAnElfFile)
{
    const std::string kernel = std::string(KESTRIN_BUILD_ROOT) + "/demo/demo.elf";
    ASSERT_TRUE(pack_test::exists(kernel)) << "make demo builds it";
    const auto r = run_link_image({"--kernel", "--", kernel, dir.path("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrin-pack: " + kernel +
                         ": kernel is an ELF file, not a raw image: make the raw image with "
                         "mipsel-linux-gnu-objcopy -O binary (its lowest load address and its "
                         "entry point are 0x80001000, as the loader needs)\n");
    for (const char* name : {"loader.elf", "loader.bin", "kernel.lzma"}) {
        EXPECT_FALSE(pack_test::exists(dir.path("out/") + name)) << name;
    }
}

// SIGKILL leaves the work folder and the temporary outputs of a build
// behind; the next build in the same folder clears them, and only names of
// those forms.
TEST_F(LinkImage, ClearsTheWorkFoldersOfKilledBuilds)
{
    const std::string out = dir.path("out");
    std::filesystem::create_directories(out + "/.link.Ab3dE9");
    pack_test::write_file(out + "/.link.Ab3dE9/loader.link.elf", bytes(100000, 1));
    pack_test::write_file(out + "/.kp.x8Yz0q", bytes(1000, 2));
    pack_test::write_file(out + "/.link.notes", {'k', 'e', 'e', 'p'});
    const auto r = run_link_image({good_stream, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(pack_test::exists(out + "/.link.Ab3dE9"));
    EXPECT_FALSE(pack_test::exists(out + "/.kp.x8Yz0q"));
    EXPECT_TRUE(pack_test::exists(out + "/.link.notes"));
    for (const auto& e : std::filesystem::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.rfind(".link.", 0) != 0 || name == ".link.notes") << name;
    }
}

// A second build into a folder that a build holds waits for it, says so, and
// then builds.
TEST_F(LinkImage, WaitsForABuildInTheSameFolderAndSaysSo)
{
    const std::string out = dir.path("out");
    std::filesystem::create_directory(out);
    const int lock = open((out + "/.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    // Its stderr goes to a file that can be watched while it runs.
    const std::string err = dir.path("err");
    pack_test::run_result r;
    std::thread build([&] {
        r = pack_test::run({"sh", "-c", "exec timeout 60 \"$0\" \"$@\" 2>\"$ERR\"", link_image,
                            "--", good_stream, out},
                           {{"ERR", err},
                            {"KESTRIN_CROSS", "mipsel-linux-gnu-"},
                            {"KESTRIN_TARGET_OBJS", objects},
                            {"KESTRIN_PACK", KESTRIN_PACK_PATH}});
    });
    const std::string said = "link-image: waiting for another build in " + out + " to finish";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    while (seen.find(said) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bytes b = pack_test::read_file(err);
        seen.assign(b.begin(), b.end());
    }
    EXPECT_NE(seen.find(said), std::string::npos) << seen;
    EXPECT_FALSE(pack_test::exists(out + "/loader.elf")) << "built while the folder was locked";
    close(lock);
    build.join();
    EXPECT_EQ(r.status, 0) << seen;
    EXPECT_TRUE(pack_test::exists(out + "/loader.elf"));
}

// install-deps with stand-ins for dpkg-query (every package missing),
// apt-get (records its arguments) and sudo.
TEST(InstallDeps, WaitsForThePackageDatabaseLockAndSaysSo)
{
    const pack_test::scratch dir;
    const std::string bin = dir.path("bin");
    std::filesystem::create_directory(bin);
    const auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = bin + "/" + name;
        const std::string text = "#!/bin/sh\n" + body + "\n";
        pack_test::write_file(path, bytes(text.begin(), text.end()));
        chmod(path.c_str(), 0755);
    };
    script("dpkg-query", "exit 1");
    script("apt-get", "printf '%s\\n' \"$*\" >> \"" + dir.path("apt.log") + "\"");
    script("sudo", "exec \"$@\"");
    const auto r = pack_test::run({source + "/tools/install-deps"},
                                  {{"PATH", bin + ":" + std::string(getenv("PATH"))}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("waits up to 600 s for it"), std::string::npos) << r.out;
    const bytes log = pack_test::read_file(dir.path("apt.log"));
    const std::string calls(log.begin(), log.end());
    EXPECT_EQ(calls.rfind("-o DPkg::Lock::Timeout=600 update", 0), 0u) << calls;
    EXPECT_NE(calls.find("\n-o DPkg::Lock::Timeout=600 install "), std::string::npos) << calls;
}

TEST(FetchKernel, SaysWhyItCannotFetch)
{
    const auto r = pack_test::run(
        {"env", "-u", "HOME", "-u", "XDG_CACHE_HOME", source + "/tests/kernel/fetch-kernel"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fetch-kernel: cannot fetch the kernel: no folder for its cache: neither "
                     "XDG_CACHE_HOME nor HOME is set\n");
    EXPECT_EQ(r.out, "");
}

// A bad command line is refused before the cache is looked at: without a
// cache folder the script would otherwise give up with status 3.
TEST(FetchKernel, RefusesABadCommandLine)
{
    const std::string slice_needs =
        "fetch-kernel: --slice needs a number of bytes, 1 or more (see --help)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--slice"}, slice_needs},
        {{"--slice", "abc"}, slice_needs},
        {{"--slice", "0"}, slice_needs},
        {{"--slice", "-5"}, slice_needs},
        {{"--slise", "100"}, "fetch-kernel: unknown argument --slise (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> command = {
            "env", "-u", "HOME", "-u", "XDG_CACHE_HOME", source + "/tests/kernel/fetch-kernel"};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const auto r = pack_test::run(command);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
