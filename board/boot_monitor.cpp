// The boot monitor's part: reading the ELF file, placing its one segment in
// RAM (and at another start address when asked) and remembering the entry.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/machine.h"

namespace board {
namespace {

// A file the boot monitor reads: its one segment must fit in RAM (at most
// 480 MiB), so anything this large is refused unread.
constexpr std::uint64_t max_file_bytes = std::uint64_t{512} << 20;

} // namespace

// Both callers' checks must come first. parse has ensured that filesz is at most memsz and that
// the bytes are in the file, and load_elf has asked fits about each address. With filesz 0x100 and
// memsz 0x180, 0x100 bytes are copied and the next 0x80 are zeroed.
void board::machine::place(const elf::segment& seg, std::span<const std::uint8_t> file,
                           std::uint32_t at)
{
    const std::uint32_t p = physical(at, seg.memsz);
    std::copy_n(file.begin() + seg.offset, seg.filesz, bytes() + p);
    // Zeroing is needed although RAM starts as zeros: a configured fill, or an earlier overlapping
    // copy, may have left other bytes here.
    std::fill_n(bytes() + p + seg.filesz, seg.memsz - seg.filesz, 0);
}

load_status board::load_elf(std::span<const std::uint8_t> file, std::string_view name)
{
    elf::segment seg;
    std::string error;
    if (!elf::parse(file, name, seg, error)) {
        return {error};
    }
    const std::string who(name);
    const std::string ram_text = std::to_string(m_->cfg.ram_mib) + " MiB of RAM at physical 0";
    if (!m_->fits(seg.vaddr, seg.memsz)) {
        return {who + ": segment " + hex(seg.vaddr) + " + " + std::to_string(seg.memsz) +
                " bytes lies outside RAM (" + ram_text + ", seen at 0x80000000 and 0xA0000000)"};
    }
    std::uint32_t start = seg.entry;
    if (m_->cfg.start) {
        const std::uint32_t s = *m_->cfg.start;
        // The unsigned difference tests both ends at once, as an entry below vaddr wraps to a huge
        // value. For an empty segment the maximum with 1 still accepts an entry equal to vaddr.
        if (seg.entry - seg.vaddr >= std::max<std::uint32_t>(seg.memsz, 1)) {
            return {who + ": entry " + hex(seg.entry) +
                    " lies outside the segment, so the image cannot be started elsewhere"};
        }
        if (!m_->fits(s, seg.memsz)) {
            return {who + ": the copy at start address " + hex(s) + " + " +
                    std::to_string(seg.memsz) + " bytes lies outside RAM (" + ram_text + ")"};
        }
        // The entry keeps its distance from the segment's start: vaddr 0x80001000, entry
        // 0x80001040 and s 0x80200000 give 0x80200040.
        start = s + (seg.entry - seg.vaddr);
    }
    // Every refusal comes before this first write, so a refused file leaves RAM and the entry as
    // they were. The image goes to its linked address even when it starts elsewhere; the copy at
    // the start address comes second, so it stays whole if the two overlap.
    m_->place(seg, file, seg.vaddr);
    if (m_->cfg.start) {
        m_->place(seg, file, *m_->cfg.start);
    }
    set_entry(start);
    return {};
}

load_status board::load_elf_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {path + ": no such file"};
        }
        return {path + ": cannot open: " + std::strerror(errno)};
    }
    struct stat st {};
    std::vector<std::uint8_t> data;
    std::string error;
    const std::string too_large = path + ": larger than " + std::to_string(max_file_bytes >> 20) +
                                  " MiB, more than any file the board could load";
    if (::fstat(fd, &st) != 0) {
        error = path + ": cannot read: " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        // Opening a directory read-only succeeds, so it has to be caught here to get its own
        // message.
        error = path + ": is a directory";
    } else if (static_cast<std::uint64_t>(st.st_size) > max_file_bytes) {
        error = too_large;
    } else {
        // Not only regular files (a pipe works too), so the size read is
        // bounded here: /dev/zero would otherwise never end.
        std::uint8_t chunk[1 << 16];
        for (;;) {
            // Tested before each read, so data may pass the limit by at most one 64 KiB chunk. A
            // file of exactly the limit still passes, because the next read returns 0.
            if (data.size() > max_file_bytes) {
                error = too_large;
                break;
            }
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = path + ": cannot read: " + std::strerror(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            data.insert(data.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    if (!error.empty()) {
        return {error};
    }
    return load_elf(data, path);
}

void board::set_entry(std::uint32_t pc)
{
    m_->entry = pc;
    m_->has_entry = true;
}

// Only load failures become a result with stop_kind::load_error, and then run is not called. A
// configuration the machine refuses leaves as an exception from the constructor of b.
result boot(const config& cfg, const std::string& path)
{
    board b(cfg);
    const load_status s = b.load_elf_file(path);
    if (!s.ok()) {
        result r;
        r.stop = stop_kind::load_error;
        r.summary = s.error;
        return r;
    }
    return b.run();
}

} // namespace board
