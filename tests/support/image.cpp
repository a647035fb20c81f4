// Image building for tests: runs the packing tool and tools/link-image with
// the environment the Makefile would give them.
#include "tests/support/image.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

#include "tools/elf_read.h"

namespace image {
namespace {

// Turns raw kernel bytes into a linked loader image by way of files and child processes: input
// goes into a scratch directory, a shell command transforms it, and the result is read back into
// memory. Compression yields a stream; linking wraps that stream and collects the link's symbols
// for lookup by name. A failing command throws with its captured output, except in the kernel
// fetch, which answers with an empty path. The process environment and the scratch tree are shared
// state.
const std::filesystem::path source_dir = KESTRIN_SOURCE_DIR;
const std::filesystem::path build_root = KESTRIN_BUILD_ROOT;
const std::filesystem::path host_dir = KESTRIN_HOST_BUILD_DIR;

// Makes a path one literal shell word. Nothing is special inside single quotes except the quote
// itself, which is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& p)
{
    std::string q = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// The last argument 0 leaves a variable that is already set alone, so values from the Makefile or
// the caller win over these fallbacks.
void set_tool_environment()
{
    setenv("KESTRIN_CROSS", "mipsel-linux-gnu-", 0);
    setenv("KESTRIN_TARGET_OBJS", (build_root / "target").c_str(), 0);
    setenv("KESTRIN_PACK", (host_dir / "tools" / "kestrin-pack").c_str(), 0);
}

// Runs a shell command; its output goes to log, and a failure throws with it.
void run(const std::string& command, const std::filesystem::path& log)
{
    set_tool_environment();
    // The order matters: stderr is pointed at stdout after stdout has gone to the log, so both end
    // up there.
    const std::string full = command + " >" + quoted(log) + " 2>&1";
    if (std::system(full.c_str()) != 0) {
        std::ifstream in(log);
        const std::string output{std::istreambuf_iterator<char>(in), {}};
        throw std::runtime_error("command failed: " + command + "\n" + output);
    }
}

} // namespace

// Searches with find so that the exception can name both the symbol and the link file.
std::uint32_t built::sym(const std::string& name) const
{
    const auto it = symbols.find(name);
    if (it == symbols.end()) {
        throw std::out_of_range("no symbol " + name + " in " + link.string());
    }
    return it->second;
}

bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes{std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::filesystem::path scratch_dir(const std::string& name)
{
    // Tests run in parallel processes, some building images of the same name.
    const auto dir = host_dir / "scratch" / (name + "." + std::to_string(getpid()));
    // An earlier call with the same name in this process, or an old run with the same process id,
    // may have left files here; calling again therefore deletes the first caller's files.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

bytes compress(std::span<const std::uint8_t> raw, const compression& how)
{
    const auto dir = scratch_dir("compress");
    write_file(dir / "raw.bin", raw);
    run(quoted(host_dir / "tools" / "kestrin-pack") + " compress " + quoted(dir / "raw.bin") +
            " -o " + quoted(dir / "raw.lzma") + " --lc " + std::to_string(how.lc) + " --lp " +
            std::to_string(how.lp) + " --pb " + std::to_string(how.pb) + " --preset " +
            std::to_string(how.preset),
        dir / "compress.log");
    // The stream must be in memory before the directory goes. When the command fails, run() throws
    // first and the directory stays behind with its log.
    bytes stream = read_file(dir / "raw.lzma");
    std::filesystem::remove_all(dir);
    return stream;
}

bytes compress_with_lzma_alone(std::span<const std::uint8_t> raw, const compression& how,
                               unsigned dictionary_log2)
{
    const auto dir = scratch_dir("lzma-alone");
    write_file(dir / "raw.bin", raw);
    // Values are joined straight to their options, so the defaults give -lc1 -lp2 -pb2 -d23, a
    // dictionary of 2^23 bytes (8 MiB). how.preset plays no part here.
    run("lzma_alone e " + quoted(dir / "raw.bin") + " " + quoted(dir / "raw.lzma") + " -lc" +
            std::to_string(how.lc) + " -lp" + std::to_string(how.lp) + " -pb" +
            std::to_string(how.pb) + " -d" + std::to_string(dictionary_log2),
        dir / "lzma_alone.log");
    bytes stream = read_file(dir / "raw.lzma");
    std::filesystem::remove_all(dir);
    return stream;
}

built build_from_stream(const std::string& name, std::span<const std::uint8_t> stream,
                        bool unchecked)
{
    built b;
    // Unlike the compression directories, this one is kept, because the returned paths point into
    // it. A second build of the same name in one process replaces these files, while the image and
    // symbols already read stay valid.
    b.dir = scratch_dir(name);
    write_file(b.dir / "kernel.lzma", stream);
    run(quoted(source_dir / "tools" / "link-image") + (unchecked ? " --unchecked " : " ") +
            quoted(b.dir / "kernel.lzma") + " " + quoted(b.dir),
        b.dir / "link.log");
    b.elf = b.dir / "loader.elf";
    b.bin = b.dir / "loader.bin";
    b.link = b.dir / "loader.link.elf";
    b.image = read_file(b.bin);
    const bytes link = read_file(b.link);
    // The loop binds to a member of the temporary elf_file, which keeps the whole object alive
    // until the loop ends.
    for (const auto& s : pack::elf_read::parse(link, b.link.string()).symbols) {
        // The null symbol and, as a rule, section symbols have no name to look up. For a repeated
        // name, emplace keeps the first value in table order.
        if (!s.name.empty()) {
            b.symbols.emplace(s.name, s.value);
        }
    }
    return b;
}

built build_from_kernel(const std::string& name, std::span<const std::uint8_t> raw,
                        const compression& how)
{
    return build_from_stream(name, compress(raw, how));
}

bytes demo_kernel()
{
    return read_file(build_root / "demo" / "demo.bin");
}

bytes mips_library_code()
{
    const auto dir = scratch_dir("libc-code");
    run("mipsel-linux-gnu-objcopy -O binary -j .text /usr/mipsel-linux-gnu/lib/libc.so.6 " +
            quoted(dir / "libc.bin"),
        dir / "objcopy.log");
    bytes code = read_file(dir / "libc.bin");
    std::filesystem::remove_all(dir);
    return code;
}

std::filesystem::path real_kernel(std::uint32_t slice, std::string* why_not)
{
    // Files per process: tests that run at once each ask for a kernel.
    const std::string stem = "fetch-kernel." + std::to_string(getpid());
    const auto out = host_dir / "scratch" / (stem + ".out");
    const auto err = host_dir / "scratch" / (stem + ".err");
    std::filesystem::create_directories(out.parent_path());
    std::string command = quoted(source_dir / "tests" / "kernel" / "fetch-kernel");
    if (slice != 0) {
        command += " --slice " + std::to_string(slice);
    }
    // Does not use run(), which would throw on failure and mix the two streams: stdout carries the
    // path on its first line, stderr the reason for a failure.
    const int status = std::system((command + " >" + quoted(out) + " 2>" + quoted(err)).c_str());
    std::string path;
    std::ifstream printed(out);
    std::getline(printed, path);
    if (status != 0 && why_not != nullptr) {
        std::ifstream in(err);
        std::string line;
        // Each non-empty line overwrites the one before, so the last one remains as the reason.
        // With nothing on stderr, *why_not keeps its old value.
        while (std::getline(in, line)) {
            if (!line.empty()) {
                *why_not = line;
            }
        }
    }
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return status == 0 ? std::filesystem::path(path) : std::filesystem::path();
}

} // namespace image
