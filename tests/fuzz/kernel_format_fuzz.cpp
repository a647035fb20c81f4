// Fuzz target: the packing tool's container checks, which know a file by its
// first bytes, on arbitrary files given as a kernel
// (pack::formats::check_kernel) and as a stream
// (pack::formats::check_stream). Each must return, warn in one line or
// refuse in one line that names the file; any other exception, crash or hang
// is a fault. A kernel that it refuses with the advice to build from it as a
// stream must be one that kestrin-pack check takes whole: its length, then
// the stream check with no byte left unused but for padding (all 0x00 or all
// 0xFF, no longer than the stream).
#include <cstdint>
#include <span>
#include <string>

#include "tests/fuzz/fail.h"
#include "tools/errors.h"
#include "tools/formats.h"
#include "tools/stream.h"

namespace {

const std::string kernel_name = "fuzz input.bin";
const std::string stream_name = "fuzz input.lzma";
const std::string build_as_stream = "build from it as it is with make image STREAM=";

bool one_line(const std::string& text)
{
    return !text.empty() && text.find('\n') == std::string::npos;
}

void expect_one_line_naming(const pack::refusal& r, const std::string& name)
{
    if (r.file() != name || !one_line(r.what())) {
        fuzz::fail("a refusal does not name the file in one line");
    }
}

void expect_taken_as_stream(std::span<const std::uint8_t> file)
{
    try {
        pack::stream::check_stream_size(file.size(), stream_name);
        const std::uint64_t unused = pack::stream::check(file, stream_name).unused;
        const auto rest = file.last(unused);
        for (const std::uint8_t b : rest) {
            if (b != rest[0] || (b != 0x00 && b != 0xFF) || unused > file.size() - unused) {
                fuzz::fail("a kernel offered as a stream leaves bytes unused");
            }
        }
    } catch (const pack::refusal&) {
        fuzz::fail("a kernel offered as a stream is refused as one");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    try {
        if (const auto seen = pack::formats::check_kernel(file, kernel_name)) {
            if (!one_line(*seen)) {
                fuzz::fail("a warning is not one line");
            }
        }
    } catch (const pack::refusal& r) {
        expect_one_line_naming(r, kernel_name);
        if (std::string(r.what()).find(build_as_stream) != std::string::npos) {
            expect_taken_as_stream(file);
        }
    }
    try {
        pack::formats::check_stream(file, stream_name);
    } catch (const pack::refusal& r) {
        expect_one_line_naming(r, stream_name);
    }
    return 0;
}
