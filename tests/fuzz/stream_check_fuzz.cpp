// Fuzz target: the packing tool's stream check on arbitrary files. It must
// accept the file or refuse it with a one-line refusal that names the file;
// any other exception, crash or hang is a fault. A stream that it accepts is
// one that the loader may carry, so the loader's decoder must then decode it
// to lzma_ok: the check's promise is that such a stream never halts a boot.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lzma/lzma.h"
#include "tests/fuzz/guards.h"
#include "tools/errors.h"
#include "tools/stream.h"

namespace {

const std::string file_name = "fuzz input.lzma";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> stream(data, size);
    try {
        pack::stream::check(stream, file_name);
    } catch (const pack::refusal& r) {
        const std::string what = r.what();
        if (r.file() != file_name || what.empty() || what.find('\n') != std::string::npos) {
            fuzz::fail("a refusal does not name the file in one line");
        }
        return 0;
    }

    // Accepted: the loader's own road over it, as the main sequence takes it.
    stream_cursor = data;
    stream_remaining = static_cast<std::uint32_t>(size);
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok) {
        fuzz::fail("the check accepted properties that the loader refuses");
    }
    if (kernel_size == 0 || kernel_size > layout::max_kernel_size) {
        fuzz::fail("the check accepted a size that the loader refuses");
    }
    fuzz::guarded_area out(kernel_size, 0);
    fuzz::guarded_workspace workspace(lzma_decoder_state.lc, lzma_decoder_state.lp);
    const lzma_result result =
        lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, out.data(), kernel_size);
    out.check();
    workspace.check();
    if (result != lzma_ok) {
        fuzz::fail("the check accepted a stream that the loader's decoder refuses");
    }
    return 0;
}
