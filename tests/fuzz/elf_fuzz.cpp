// Fuzz target: the two readers of ELF files on arbitrary files. The board's
// boot monitor (board::board::load_elf, placing the segment in RAM, with and
// without a second start address) and the packing tool's reader
// (pack::elf_read::parse, then the link layout check, given the payload the
// file itself names so that the check can get past it) must each accept the
// file or refuse it in one line that names it; any other exception, crash or
// hang is a fault.
#include <cstdint>
#include <span>
#include <string>

#include "board/board.h"
#include "tests/fuzz/fail.h"
#include "tools/elf_read.h"
#include "tools/errors.h"
#include "tools/link_layout.h"

namespace {

const std::string file_name = "fuzz input.elf";

void expect_one_line_naming_the_file(const std::string& line, const std::string& prefix)
{
    if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size() ||
        line.find('\n') != std::string::npos) {
        fuzz::fail("a refusal does not name the file in one line");
    }
}

board::board& monitor(bool elsewhere)
{
    static board::board plain{board::config{}};
    static board::board moved{[] {
        board::config c;
        c.start = 0x80400000;
        return c;
    }()};
    return elsewhere ? moved : plain;
}

// The bytes between the link's payload_start and payload_end symbols, when
// they lie inside a section that has them; else nothing.
std::span<const std::uint8_t> named_payload(const pack::elf_read::elf_file& f)
{
    const auto start = f.find("payload_start");
    const auto end = f.find("payload_end");
    if (!start || !end || end->value < start->value) {
        return {};
    }
    for (const auto& s : f.sections) {
        if (start->value >= s.addr && end->value - s.addr <= s.data.size()) {
            return std::span<const std::uint8_t>(s.data).subspan(start->value - s.addr,
                                                                 end->value - start->value);
        }
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    for (bool elsewhere : {false, true}) {
        const board::load_status s = monitor(elsewhere).load_elf(file, file_name);
        if (!s.ok()) {
            expect_one_line_naming_the_file(s.error, file_name + ": ");
        }
    }
    try {
        const pack::elf_read::elf_file f = pack::elf_read::parse(file, file_name);
        pack::link_layout::check(f, named_payload(f), file_name);
    } catch (const pack::refusal& r) {
        if (r.file() != file_name) {
            fuzz::fail("a refusal names another file");
        }
        expect_one_line_naming_the_file(r.what(), "");
    }
    return 0;
}
