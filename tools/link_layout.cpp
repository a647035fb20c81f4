// Checks a link of the loader against the image layout, rule by rule, and
// cuts the image [link_address, payload_end) out of it. The linker script
// is meant to produce exactly this layout; checking the result catches a
// script, an object or a compiler flag that breaks it.
#include "tools/link_layout.h"

#include <algorithm>
#include <cstdio>
#include <elf.h>

#include "boot/layout.h"
#include "tools/errors.h"
#include "tools/stream.h"

namespace pack::link_layout {
namespace {

// Strings start on a multiple of 16, each string on a multiple of 4.
constexpr std::uint32_t strings_alignment = 16;
// Applies to payload_start too, since the stream begins where the last string's padding ends.
constexpr std::uint32_t string_alignment = 4;

// Offsets of the globals from globals_start, in their fixed order.
using layout::at_kernel_load_address;
using layout::at_kernel_size;
using layout::at_lzma_decoder_state;
using layout::at_stream_cursor;
using layout::at_stream_remaining;
using layout::globals_size;

// The link-time addresses that the rules speak of.
struct symbols {
    // The fields are filled by position in read_symbols. All have the same type, so the compiler
    // would not notice two of them swapped: keep the order here and there identical.
    std::uint32_t link_address, code_end, strings_start, payload_start, payload_end;
    std::uint32_t image_end, globals_start, globals_end, stack_top, workspace_start;
    std::uint32_t startup, loader_main;
    std::uint32_t stream_remaining, stream_cursor, lzma_decoder_state, kernel_size,
        kernel_load_address;
};

// Holds the rules, each of which throws a refusal naming the link at the first breach. The methods
// are not independent: later ones subtract addresses and index the image on the strength of what
// earlier ones have established, so they must be called in the order that check uses.
class checker {
  public:
    checker(const elf_read::elf_file& link, const std::string& name) : link_(link), name_(name) {}

    [[noreturn]] void fail(const std::string& what) const { throw refusal(name_, what); }

    // The message is an ordinary argument and is built even when the rule holds. It must therefore
    // not touch anything that the rule itself is there to guarantee, such as a pointer being
    // tested for null.
    void require(bool rule, const std::string& what) const
    {
        if (!rule) {
            fail(what);
        }
    }

    std::uint32_t address(const char* symbol) const
    {
        // find gives an optional. It can be dereferenced below because require does not return
        // when it is empty.
        const auto s = link_.find(symbol);
        require(s.has_value(),
                std::string("symbol ") + symbol + " is missing (the linker script defines it)");
        return s->value;
    }

    symbols read_symbols() const
    {
        // Follows the order of the fields in symbols. The first name that is not found ends the
        // check.
        return {address("link_address"),
                address("code_end"),
                address("strings_start"),
                address("payload_start"),
                address("payload_end"),
                address("image_end"),
                address("globals_start"),
                address("globals_end"),
                address("stack_top"),
                address("workspace_start"),
                address("startup"),
                address("loader_main"),
                address("stream_remaining"),
                address("stream_cursor"),
                address("lzma_decoder_state"),
                address("kernel_size"),
                address("kernel_load_address")};
    }

    // Establishes link_address <= code_end <= strings_start < payload_start <= payload_end. The
    // unsigned differences taken in the later rules rely on this and would wrap to huge values
    // without it.
    void check_order(const symbols& s) const
    {
        require(s.link_address == layout::link_address,
                "link_address is " + hex(s.link_address) + " (must be " +
                    hex(layout::link_address) + ", the address the loader's code assumes)");
        require(s.startup == s.link_address, "startup is at " + hex(s.startup) +
                                                 " (must be the image's first byte, link_address)");
        require(s.link_address <= s.code_end && s.code_end <= s.strings_start &&
                    s.strings_start < s.payload_start && s.payload_start <= s.payload_end,
                "code_end, strings_start, payload_start and payload_end are out of order (code, "
                "strings and stream follow each other from link_address up)");
        // The range excludes code_end. As loader_main has to lie inside it, this also rules out a
        // link whose code is empty, which the order above would let through.
        require(s.loader_main >= s.link_address && s.loader_main < s.code_end,
                "loader_main at " + hex(s.loader_main) + " lies outside the code [" +
                    hex(s.link_address) + ", " + hex(s.code_end) + ")");
    }

    // The one allocated section, which holds the whole image.
    const elf_read::section& image_section(const symbols& s) const
    {
        const elf_read::section* image = nullptr;
        for (const elf_read::section& sec : link_.sections) {
            // Sections that take no memory when loaded, such as symbol tables, do not matter to
            // the image, and neither do allocated ones of size 0.
            if ((sec.flags & SHF_ALLOC) == 0 || sec.size == 0) {
                continue;
            }
            if (image != nullptr) {
                // A second allocated section, for instance one for writable data, would lie
                // outside the bytes that are cut out, so the image would be incomplete. Both
                // sections are named to help find the object that brought it in.
                fail("allocated section " + elf_read::printable(sec.name) + " (" +
                     std::to_string(sec.size) + " bytes at " + hex(sec.addr) + ") besides " +
                     elf_read::printable(image->name) +
                     " (the image is one section: code, strings and stream only)");
            }
            image = &sec;
        }
        require(image != nullptr, "has no allocated section (the image is missing)");
        // A section of type SHT_NOBITS also takes memory but has no bytes in the file, so there
        // would be nothing to cut.
        require(image->type == SHT_PROGBITS,
                "section " + elf_read::printable(image->name) +
                    " has no contents in the file (it must hold the image)");
        require(image->addr == s.link_address, "section " + elf_read::printable(image->name) +
                                                   " starts at " + hex(image->addr) +
                                                   " (must be link_address)");
        // Together with the start tested above, this makes the section exactly [link_address,
        // payload_end). The sum is formed in 64 bits so that it cannot wrap and match by accident.
        require(std::uint64_t{image->addr} + image->size == s.payload_end,
                "section " + elf_read::printable(image->name) + " ends at " +
                    hex(std::uint64_t{image->addr} + image->size) + ", payload_end is " +
                    hex(s.payload_end) + " (the stream must be the image's last bytes)");
        return *image;
    }

    void check_strings(const symbols& s, std::span<const std::uint8_t> image) const
    {
        // Turns a link-time address into an index into the image: link_address itself is byte 0.
        // It does no range check, so it relies on check_order and image_section having passed.
        const auto at = [&](std::uint32_t address) { return image[address - s.link_address]; };
        require(s.strings_start % strings_alignment == 0,
                "strings_start " + hex(s.strings_start) + " is not a multiple of 16");
        // Stricter than being a multiple of 16: with code_end at 0x1234 only 0x1240 will do, and
        // 0x1250 is refused for the gap. If code_end is already a multiple of 16, the strings
        // start right there.
        require(s.strings_start == align_up(s.code_end, strings_alignment),
                "strings_start " + hex(s.strings_start) +
                    " is not the first multiple of 16 after "
                    "the code's end " +
                    hex(s.code_end));
        // In that example these are the 12 bytes from 0x1234 to 0x123F. When the code ends on a
        // multiple of 16 the loop does not run.
        for (std::uint32_t a = s.code_end; a < s.strings_start; ++a) {
            require(at(a) == 0, "zero fill byte at " + hex(a) + " after the code is not zero");
        }
        // The length is tested first, and && then keeps the four reads inside the strings. Joining
        // the bytes with | gives 0 only if all four are 0.
        require(s.payload_start - s.strings_start >= 4 &&
                    (at(s.strings_start) | at(s.strings_start + 1) | at(s.strings_start + 2) |
                     at(s.strings_start + 3)) == 0,
                "the strings do not begin with the empty string, one zero word, at " +
                    hex(s.strings_start));
        require(s.payload_start % string_alignment == 0,
                "payload_start " + hex(s.payload_start) + " is not a multiple of 4");
        // At least four bytes of strings are known to exist by now, so the address before
        // payload_start is still within them.
        require(at(s.payload_start - 1) == 0,
                "the byte before payload_start is not zero (it ends the last string or its "
                "padding)");
        check_nothing_after_strings(s);
    }

    // Where the strings carry symbols (local objects with sizes), the
    // stream must begin right after the last one's padding.
    void check_nothing_after_strings(const symbols& s) const
    {
        // Kept in 64 bits, as value + size may pass the 32-bit range. 0 stands for no string
        // symbol found, in which case the rule cannot be applied and is left out.
        std::uint64_t last_end = 0;
        for (const elf_read::symbol& sym : link_.symbols) {
            if (ELF32_ST_TYPE(sym.info) == STT_OBJECT && sym.value >= s.strings_start &&
                sym.value < s.payload_start) {
                // Symbols may come in any order in the table, so the furthest end is kept rather
                // than the last one seen.
                last_end = std::max(last_end, std::uint64_t{sym.value} + sym.size);
            }
        }
        if (last_end == 0) {
            return;
        }
        // A last string that ends at 0x1306 is padded to 0x1308, and the stream must begin at
        // exactly that address.
        require(align_up(last_end, string_alignment) == s.payload_start,
                "the last string ends at " + hex(last_end) + " but payload_start is " +
                    hex(s.payload_start) +
                    " (the stream follows the last string's padding with no byte between)");
    }

    void check_payload(const symbols& s, std::span<const std::uint8_t> image,
                       std::span<const std::uint8_t> stream) const
    {
        const std::uint32_t length = s.payload_end - s.payload_start;
        // Must come before the comparison: std::mismatch is given only the beginning of the stream
        // and would read past its end if the payload were longer.
        require(length == stream.size(), "the payload is " + std::to_string(length) +
                                             " bytes, the stream " + std::to_string(stream.size()) +
                                             " (the payload must be the stream, byte for byte)");
        auto payload = image.subspan(s.payload_start - s.link_address, length);
        auto diff = std::mismatch(payload.begin(), payload.end(), stream.begin());
        // Reaching the payload's end means that no byte differed. Otherwise the distance is the
        // offset of the first difference, counted from 0 in payload and stream alike. A link made
        // around an earlier stream of equal length is caught here.
        require(diff.first == payload.end(),
                "the payload differs from the stream at byte " +
                    std::to_string(diff.first - payload.begin()) +
                    " (the payload must be the stream, byte for byte)");
    }

    void check_globals(const symbols& s) const
    {
        // A payload_end that is already a multiple of the cache line is not moved up; the gap is
        // then added in either case.
        const std::uint64_t image_end =
            align_up(s.payload_end, layout::cache_line) + layout::reserved_gap;
        require(s.image_end == image_end, "image_end is " + hex(s.image_end) + ", must be " +
                                              hex(image_end) + " (payload_end rounded up to " +
                                              std::to_string(layout::cache_line) + ", plus " +
                                              short_hex(layout::reserved_gap) + ")");
        require(s.globals_start == s.image_end,
                "globals_start " + hex(s.globals_start) + " is not image_end " + hex(s.image_end));
        check_global("stream_remaining", s.stream_remaining, s.globals_start, at_stream_remaining);
        check_global("stream_cursor", s.stream_cursor, s.globals_start, at_stream_cursor);
        check_global("lzma_decoder_state", s.lzma_decoder_state, s.globals_start,
                     at_lzma_decoder_state);
        check_global("kernel_size", s.kernel_size, s.globals_start, at_kernel_size);
        check_global("kernel_load_address", s.kernel_load_address, s.globals_start,
                     at_kernel_load_address);
        // The end is tested like one more global, at offset globals_size, which pins down the size
        // of the whole block.
        check_global("globals_end", s.globals_end, s.globals_start, globals_size);
    }

    void check_global(const char* what, std::uint32_t address, std::uint32_t globals_start,
                      std::uint32_t offset) const
    {
        // The sum is widened to 64 bits, so a globals_start close to the top of the address space
        // cannot wrap and agree with a low address.
        require(address == std::uint64_t{globals_start} + offset,
                std::string(what) + " is at " + hex(address) + ", must be globals_start + " +
                    std::to_string(offset) + " = " + hex(std::uint64_t{globals_start} + offset));
    }

    // Relies on check_globals, which has tied globals_end and image_end to the payload. image_end
    // is therefore not below link_address and the difference is the true length of the copy.
    void check_stack_and_copy(const symbols& s, const std::string& stream_name) const
    {
        const std::uint64_t stack_top = std::uint64_t{s.globals_end} + layout::stack_size;
        require(s.stack_top == stack_top, "stack_top is " + hex(s.stack_top) + ", must be " +
                                              hex(stack_top) + " (globals_end + " +
                                              short_hex(layout::stack_size) + ")");
        require(s.workspace_start == s.stack_top, "workspace_start " + hex(s.workspace_start) +
                                                      " is not stack_top " + hex(s.stack_top));
        const std::uint64_t copy = std::uint64_t{s.image_end} - s.link_address;
        if (copy > stream::max_startup_copy) {
            // Names the stream where its name is known, because the stream's size is what usually
            // decides this length; with an empty stream_name the link is named instead.
            throw refusal(stream_name.empty() ? name_ : stream_name,
                          "too large for the image: image_end - link_address is " + hex(copy) +
                              " (at most " + hex(stream::max_startup_copy) +
                              ", or the start-up copy overlaps its own source)");
        }
    }

  private:
    // Both members are references to the caller's objects, so a checker must not outlive the link
    // and the name it was made from.
    const elf_read::elf_file& link_;
    const std::string& name_;
};

} // namespace

// Runs the rules in the order they depend on each other: addresses, their order, the section that
// holds the image, and only then its contents. The result is filled in after the last rule, so a
// returned image_layout has passed them all.
image_layout check(const elf_read::elf_file& link, std::span<const std::uint8_t> stream,
                   const std::string& link_name, const std::string& stream_name)
{
    const checker c(link, link_name);
    const symbols s = c.read_symbols();
    c.check_order(s);
    const elf_read::section& section = c.image_section(s);
    c.check_strings(s, section.data);
    c.check_payload(s, section.data, stream);
    c.check_globals(s);
    c.check_stack_and_copy(s, stream_name);

    image_layout out;
    out.link_address = s.link_address;
    out.strings_start = s.strings_start;
    out.payload_start = s.payload_start;
    out.payload_end = s.payload_end;
    out.image_end = s.image_end;
    out.globals_start = s.globals_start;
    out.stack_top = s.stack_top;
    out.workspace_start = s.workspace_start;
    // The section's bytes are the image as they stand, since image_section has shown that it
    // begins at link_address and ends at payload_end.
    out.image = section.data;
    return out;
}

} // namespace pack::link_layout
