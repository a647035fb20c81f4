// Runs the loader's stream reader and decoder over a stream on the host and
// says how the decode ends, after how many bytes, and how much of the stream
// it needs. lzma_decode reports only lzma_ok or lzma_data_error, so the rest
// is found from the outside, with the decoder unchanged:
// - it writes its output as a prefix, in order, and reads back only bytes it
//   wrote, so two decodes into buffers of different fills agree exactly on
//   the bytes written;
// - it reads its input in order, one byte at a time, and never at or past
//   the input's end, so whether it needs a given byte is seen by putting
//   that byte at the start of a page that cannot be read until the decoder
//   first touches it (and whether it writes a given output byte, likewise);
//   with every page of the input so watched, the last page it touches holds
//   the last byte it reads;
// - a decode of a prefix of the input runs exactly as the whole until it
//   needs a byte the prefix lacks.
#include "tools/loader_decode.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "boot/layout.h"
#include "lzma/lzma.h"

namespace pack::loader_decode {
namespace {

constexpr std::size_t size_offset = 5;
// The longest prefix that surely fails: the header and 4 bytes, one short of
// the range decoder's start.
constexpr std::uint64_t longest_failing_prefix = lzma_header_size + 4;
constexpr std::uint8_t fill_a = 0x5A;
constexpr std::uint8_t fill_b = ~fill_a & 0xFF;
constexpr std::size_t no_watch = ~std::size_t{0};

// The pages being watched (the input's, up to the one that starts at the
// watched byte; the output's page that starts at its watched byte), and
// for each the number of the last page that the decoder touched, counted
// from 1 at watched_from (0: none).
constexpr int watch_slots = 2;
std::uint8_t* watched_from[watch_slots] = {};
std::uint8_t* watched_end[watch_slots] = {};
volatile sig_atomic_t last_touch[watch_slots] = {};
std::size_t page_size = 0;
struct sigaction previous_action;

void on_fault(int, siginfo_t* info, void*)
{
    auto* at = static_cast<std::uint8_t*>(info->si_addr);
    for (int i = 0; i < watch_slots; ++i) {
        std::uint8_t* const from = watched_from[i];
        if (from != nullptr && at >= from && at < watched_end[i]) {
            const std::size_t page = static_cast<std::size_t>(at - from) / page_size;
            mprotect(from + page * page_size, page_size, PROT_READ | PROT_WRITE);
            if (static_cast<sig_atomic_t>(page + 1) > last_touch[i]) {
                last_touch[i] = static_cast<sig_atomic_t>(page + 1);
            }
            return;
        }
    }
    // Not a watched page: with the previous handler back in place the
    // access faults again, as it would have without the watch.
    sigaction(SIGSEGV, &previous_action, nullptr);
}

// `length` bytes in pages of their own, zeroed. Byte `watch`, unless
// no_watch, starts a page that the decoder cannot touch unnoticed; with
// `every_page`, so does each page before it.
class watched_buffer {
  public:
    watched_buffer(std::size_t length, std::size_t watch, int slot, bool every_page) : slot_(slot)
    {
        page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t lead =
            watch == no_watch ? 0 : (page_size - watch % page_size) % page_size;
        mapped_ = align_up(lead + length, page_size) + page_size;
        void* base =
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::bad_alloc();
        }
        base_ = static_cast<std::uint8_t*>(base);
        data_ = base_ + lead;
        watch_ = watch == no_watch ? nullptr : data_ + watch;
        from_ = every_page ? base_ : watch_;
    }
    ~watched_buffer()
    {
        watched_from[slot_] = nullptr;
        munmap(base_, mapped_);
    }
    watched_buffer(const watched_buffer&) = delete;
    watched_buffer& operator=(const watched_buffer&) = delete;

    std::uint8_t* data() const { return data_; }
    // From here on, a touch of the watched page is recorded.
    void arm() const
    {
        if (watch_ != nullptr) {
            last_touch[slot_] = 0;
            watched_from[slot_] = from_;
            watched_end[slot_] = watch_ + page_size;
            mprotect(from_, static_cast<std::size_t>(watch_ + page_size - from_), PROT_NONE);
        }
    }
    // Readable and writable again, whether touched or not.
    void disarm() const
    {
        if (watch_ != nullptr) {
            mprotect(from_, static_cast<std::size_t>(watch_ + page_size - from_),
                     PROT_READ | PROT_WRITE);
            watched_from[slot_] = nullptr;
        }
    }
    bool touched() const { return watch_ != nullptr && last_page() == watch_; }
    // With every_page: the bytes before the start and before the end of the
    // last page touched (0 and 0 if none).
    std::size_t last_page_start() const { return last_page() == nullptr ? 0 : offset(last_page()); }
    std::size_t last_page_end() const
    {
        return last_page() == nullptr ? 0 : offset(last_page() + page_size);
    }

  private:
    std::uint8_t* last_page() const
    {
        const sig_atomic_t n = watch_ == nullptr ? 0 : last_touch[slot_];
        return n == 0 ? nullptr : from_ + static_cast<std::size_t>(n - 1) * page_size;
    }
    std::size_t offset(const std::uint8_t* p) const
    {
        return p < data_ ? 0 : static_cast<std::size_t>(p - data_);
    }

    int slot_;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::uint8_t* watch_ = nullptr;
    std::uint8_t* from_ = nullptr;
    std::size_t mapped_ = 0;
};

// The fault handler for the duration of one decode. SIGSEGV is unblocked
// meanwhile: a fault while it is blocked, as a parent process may leave it,
// kills the process whatever the handler.
class fault_handler {
  public:
    fault_handler()
    {
        struct sigaction action = {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_action);
        sigset_t segv;
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        pthread_sigmask(SIG_UNBLOCK, &segv, &previous_mask_);
    }
    ~fault_handler()
    {
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        sigaction(SIGSEGV, &previous_action, nullptr);
    }
    fault_handler(const fault_handler&) = delete;
    fault_handler& operator=(const fault_handler&) = delete;

  private:
    sigset_t previous_mask_;
};

struct trial {
    lzma_result result;
    bool read_last;   // the decoder read the input's byte `watch`
    bool wrote_extra; // the decoder wrote output byte `extra`
    // With a watch in the input: the last byte that the decoder read lies
    // at or after read_from and before read_below.
    std::uint64_t read_from, read_below;
};

// The main sequence's road over the first `length` bytes of the stream (zeros
// past its end): the stream globals, the header, the properties, then the
// decode into output_size bytes, which output receives.
trial decode(std::span<const std::uint8_t> stream, std::size_t length, std::size_t watch,
             std::uint32_t output_size, std::size_t extra, std::uint8_t fill, bytes& output)
{
    const watched_buffer input(length, watch, 0, true);
    std::memcpy(input.data(), stream.data(), std::min(stream.size(), length));
    const watched_buffer out(output_size, extra, 1, false);
    std::memset(out.data(), fill, output_size);
    stream_cursor = input.data();
    stream_remaining = static_cast<std::uint32_t>(length);
    if (lzma_decode_properties(lzma_read_header()) != lzma_ok) {
        throw std::logic_error("loader_decode::run: a properties byte outside the format");
    }
    lzma_result result;
    {
        const fault_handler handler;
        input.arm();
        out.arm();
        result = lzma_decode(lzma_decoder_state, stream_cursor, stream_remaining, out.data(),
                             output_size);
        input.disarm();
        out.disarm();
    }
    output.assign(out.data(), out.data() + output_size);
    return {result, input.touched(), out.touched(), input.last_page_start(), input.last_page_end()};
}

bool decodes(std::span<const std::uint8_t> stream, std::uint64_t length, std::uint32_t output_size,
             bytes& scratch)
{
    return decode(stream, length, no_watch, output_size, no_watch, fill_a, scratch).result ==
           lzma_ok;
}

// The shortest prefix that decodes, given that every prefix from `decoding`
// bytes up does and none up to `fails`: a prefix decodes exactly when it
// holds every byte that the decode reads, and the one that the final input
// test may ask for.
std::uint64_t shortest_decoding_prefix(std::span<const std::uint8_t> stream, std::uint64_t decoding,
                                       std::uint64_t fails, std::uint32_t output_size,
                                       bytes& scratch)
{
    while (decoding - fails > 1) {
        const std::uint64_t middle = fails + (decoding - fails) / 2;
        (decodes(stream, middle, output_size, scratch) ? decoding : fails) = middle;
    }
    return decoding;
}

// The stream's end as the decode of output_size bytes sees it: the first
// prefix that decodes the same, given that the whole stream does. It lies
// past the last byte read, and at most one byte, the final input test's,
// beyond it: so within a page and a byte of what the watch saw, however
// many bytes follow.
std::uint64_t needed(std::span<const std::uint8_t> stream, const trial& whole,
                     std::uint32_t output_size, bytes& scratch)
{
    const std::uint64_t length = stream.size();
    if (whole.read_last) {
        return length;
    }
    std::uint64_t fails = std::max(longest_failing_prefix, whole.read_from);
    std::uint64_t decoding = whole.read_below + 1;
    if (decoding < length) {
        return shortest_decoding_prefix(stream, decoding, fails, output_size, scratch);
    }
    if (!decodes(stream, length - 1, output_size, scratch)) {
        return length;
    }
    // Steps that double from the end first: unused bytes are usually few.
    decoding = length - 1;
    for (std::uint64_t step = 1; decoding - fails > step; step *= 2) {
        if (!decodes(stream, decoding - step, output_size, scratch)) {
            fails = decoding - step;
            break;
        }
        decoding -= step;
    }
    return shortest_decoding_prefix(stream, decoding, fails, output_size, scratch);
}

// Bytes written by a decode that wrote output: the same decode with the
// other fill agrees with it exactly there.
std::uint32_t written(std::span<const std::uint8_t> stream, const bytes& output,
                      std::uint32_t output_size, bytes& scratch)
{
    decode(stream, stream.size(), no_watch, output_size, no_watch, fill_b, scratch);
    return static_cast<std::uint32_t>(
        std::mismatch(output.begin(), output.end(), scratch.begin()).first - output.begin());
}

// Why a decode of output_size bytes that read the input's last byte failed:
// with one byte more, a decode that needs it ran out; one that then passes
// failed only its final input test.
outcome failure(std::span<const std::uint8_t> stream, std::uint32_t output_size, bytes& scratch)
{
    const trial longer =
        decode(stream, stream.size() + 1, stream.size(), output_size, no_watch, fill_a, scratch);
    return longer.read_last           ? outcome::input_ran_out
           : longer.result == lzma_ok ? outcome::final_input_test
                                      : outcome::before_output_start;
}

} // namespace

reading run(std::span<const std::uint8_t> stream, bytes& output)
{
    const std::size_t length = stream.size();
    reading r;
    r.size = get32(stream, size_offset);
    bytes scratch;

    // First a decode of one byte more than the header's size, since most
    // streams carry an end marker after their data, which the loader never
    // reads but which belongs to the stream: it shows where the stream
    // ends. The decode runs exactly as the loader's until the header's size
    // is reached; whether it then wrote the byte beyond, and whether it read
    // the input's last byte, is watched.
    const std::uint32_t beyond = r.size + 1;
    const trial first = decode(stream, length, length - 1, beyond, r.size, fill_a, output);
    const bool reached_size = first.wrote_extra || output[r.size - 1] != fill_a;
    r.written = first.wrote_extra ? r.size
                : reached_size    ? r.size
                                  : written(stream, output, beyond, scratch);
    if (!first.wrote_extra && first.result == lzma_ok) {
        // An end marker ended it.
        output.resize(r.size);
        r.how = r.written == r.size ? outcome::decoded : outcome::end_marker;
        if (r.how == outcome::decoded) {
            r.needed = needed(stream, first, beyond, scratch);
        }
        return r;
    }
    if (r.written < r.size) {
        // Failed before the header's size: the loader fails the same way.
        output.resize(r.size);
        r.how = !first.read_last ? outcome::before_output_start : failure(stream, beyond, scratch);
        return r;
    }

    // It got past the header's size: the loader's own decode, which stops
    // there, then decides with its final input test.
    const trial exact = decode(stream, length, length - 1, r.size, no_watch, fill_a, output);
    r.written = r.size;
    if (exact.result == lzma_ok) {
        r.how = outcome::decoded;
        r.needed = needed(stream, exact, r.size, scratch);
    } else {
        r.how = outcome::final_input_test;
    }
    return r;
}

} // namespace pack::loader_decode
