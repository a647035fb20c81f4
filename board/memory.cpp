// RAM as the board's interface reads and writes it, before or after the run.
#include <algorithm>
#include <cstring>

#include "board/machine.h"

namespace board {

void board::write_memory(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // physical throws before a byte is copied, so a range that leaves RAM changes nothing.
    // 0x80001000 and 0xA0001000 both give offset 0x1000.
    const std::uint32_t p = m_->physical(address, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), m_->bytes() + p);
}

void board::write_word(std::uint32_t address, std::uint32_t word)
{
    std::uint8_t b[4];
    // Copying the host's bytes gives guest order because both are little-endian. The address need
    // not be aligned.
    std::memcpy(b, &word, sizeof b);
    write_memory(address, b);
}

void board::fill_words(std::uint32_t address, std::uint32_t length, std::uint32_t pattern)
{
    // RAM is stored as words and indexed by offset / 4, so a partial word could not be filled.
    if (address % 4 != 0 || length % 4 != 0) {
        throw std::invalid_argument("board: fill at " + hex(address) + " must be whole words");
    }
    const std::uint32_t p = m_->physical(address, length);
    std::fill_n(m_->ram.begin() + p / 4, length / 4, pattern);
}

std::vector<std::uint8_t> board::read_memory(std::uint32_t address, std::uint32_t length) const
{
    const std::uint32_t p = m_->physical(address, length);
    return {m_->bytes() + p, m_->bytes() + p + length};
}

// Unlike read_memory, this makes no copy: the span shows later changes to RAM and must not outlive
// the board.
std::span<const std::uint8_t> board::view_memory(std::uint32_t address, std::uint32_t length) const
{
    return {m_->bytes() + m_->physical(address, length), length};
}

std::uint32_t board::read_word(std::uint32_t address) const
{
    const auto b = read_memory(address, 4);
    std::uint32_t w;
    std::memcpy(&w, b.data(), sizeof w);
    return w;
}

std::optional<std::uint32_t> board::lowest_changed_word(std::uint32_t address, std::uint32_t length,
                                                        std::uint32_t pattern) const
{
    if (address % 4 != 0 || length % 4 != 0) {
        throw std::invalid_argument("board: range at " + hex(address) + " must be whole words");
    }
    const std::uint32_t p = m_->physical(address, length);
    for (std::uint32_t i = 0; i < length / 4; ++i) {
        if (m_->ram[p / 4 + i] != pattern) {
            // The answer is in the caller's view: from 0xA0100000, index 3 gives 0xA010000C. An
            // empty range yields nullopt.
            return address + 4 * i;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> board::incoherent_lines(std::uint32_t address,
                                                   std::uint32_t length) const
{
    const std::uint32_t p = m_->physical(address, length);
    std::vector<std::uint32_t> lines = m_->caches.incoherent_lines(p, length);
    for (std::uint32_t& line : lines) {
        line |= address & ~kseg_mask;
    }
    return lines;
}

} // namespace board
