// The loader's cache maintenance under the board's cache model: images with
// one step of it broken (patched copies of a real image's instruction words,
// the shipped image untouched) are caught, and every real image boots clean
// from each start address, the kernel running on past the hand-off.
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "tests/board/mips_asm.h"
#include "tests/support/image.h"

namespace {

constexpr std::uint32_t link_address = 0x82000000;
constexpr std::uint32_t kernel_address = 0x80001000;
constexpr std::uint32_t line = 32;

std::uint32_t le32(const image::bytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A kernel of two lines whose second line runs: a jump there from the
// first, and a halt loop. Its last line is the one a short walk misses.
image::bytes two_line_kernel()
{
    using namespace asm_mips;
    std::vector<std::uint32_t> k(10, nop);
    k[0] = j(kernel_address + line);
    k[8] = b_self;
    return to_bytes(k);
}

// One instruction word of an image's code to change, found by the words
// around it inside [from, to) of the link: they must occur there exactly once.
struct patch {
    const char* from;
    const char* to;
    std::vector<std::uint32_t> find;
    std::size_t replace; // which of them
    std::uint32_t word;  // its new value
};

// The test's own copy of the image's ELF file with one word changed.
std::string patched_elf(const image::built& img, const patch& p, const std::string& name)
{
    image::bytes elf = image::read_file(img.elf);
    const std::uint32_t offset = le32(elf, le32(elf, 28) + 4); // the segment's p_offset
    EXPECT_TRUE(std::equal(img.image.begin(), img.image.end(), elf.begin() + offset));
    const auto file_offset = [&](std::uint32_t a) { return offset + (a - link_address); };
    std::optional<std::uint32_t> at;
    for (std::uint32_t a = img.sym(p.from); a + 4 * p.find.size() <= img.sym(p.to); a += 4) {
        bool match = true;
        for (std::size_t i = 0; i < p.find.size(); ++i) {
            match =
                match && le32(elf, file_offset(a + 4 * static_cast<std::uint32_t>(i))) == p.find[i];
        }
        if (match) {
            EXPECT_FALSE(at) << "the words to patch occur twice";
            at = a + 4 * static_cast<std::uint32_t>(p.replace);
        }
    }
    if (!at) {
        ADD_FAILURE() << "no words to patch between " << p.from << " and " << p.to;
        return img.elf;
    }
    for (int i = 0; i < 4; ++i) {
        elf[file_offset(*at) + i] = static_cast<std::uint8_t>(p.word >> (8 * i));
    }
    const auto path = img.dir / (name + ".elf");
    image::write_file(path, elf);
    return path.string();
}

using namespace asm_mips;

// Start-up's jump into the moved image, made a plain jr.
const patch plain_jr{.from = "startup",
                     .to = "cache_flush_range",
                     .find = {jr_hb(t9)},
                     .replace = 0,
                     .word = jr(t9)};
// The delay slot of the walk's first test lowers its stop by a line: the walk
// ends one line short of image_end.
const patch short_startup_walk{.from = "startup",
                               .to = "cache_flush_range",
                               .find = {beq(t1, t3, 5), nop},
                               .replace = 1,
                               .word = addiu(t3, t3, -static_cast<std::int32_t>(line))};
// cache_flush_range rounds its end down instead of up: the kernel's last line
// is left out.
const patch short_kernel_walk{.from = "cache_flush_range",
                              .to = "halt",
                              .find = {addiu(a1, a1, line - 1)},
                              .replace = 0,
                              .word = addiu(a1, a1, -1)};

class CacheContract : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        image_ = new image::built(image::build_from_kernel("cache-contract", two_line_kernel()));
    }
    static void TearDownTestSuite() { delete image_; }
    static const image::built& img() { return *image_; }

  private:
    static inline image::built* image_ = nullptr;
};

TEST_F(CacheContract, TheShippedImageRunsItsKernelClean)
{
    board::config cfg;
    cfg.max_instructions = 50'000'000;
    board::board b(cfg);
    ASSERT_TRUE(b.load_elf_file(img().elf).ok());
    const board::result r = b.run();
    ASSERT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
    EXPECT_TRUE(r.kernel_entered());
    EXPECT_EQ(r.halt_address, kernel_address + line);
    EXPECT_FALSE(r.coherence.fault);
}

TEST_F(CacheContract, EachBrokenStepIsCaught)
{
    const std::uint32_t loader_main = img().sym("loader_main");
    const std::uint32_t image_end = img().sym("image_end");
    struct {
        const char* what;
        const patch& change;
        board::cache_problem problem;
        std::uint32_t address;
    } const cases[] = {
        {"a plain jr into the moved image", plain_jr, board::cache_problem::fetch_before_barrier,
         loader_main},
        {"a kernel walk one line short", short_kernel_walk,
         board::cache_problem::fetch_not_written_back, kernel_address + line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board::config cfg;
        cfg.max_instructions = 50'000'000;
        const board::result r = board::boot(cfg, patched_elf(img(), c.change, "broken"));
        ASSERT_EQ(r.stop, board::stop_kind::fault) << r.summary;
        ASSERT_TRUE(r.coherence.fault.has_value()) << r.summary;
        EXPECT_EQ(r.coherence.fault->problem, c.problem);
        EXPECT_EQ(r.coherence.fault->address, c.address);
        EXPECT_EQ(r.coherence.fault->line, c.address & ~(line - 1));
    }

    // The line a short start-up walk misses lies in the reserved gap, which
    // nothing fetches, so no fetch can fault; the walk's contract is checked
    // at the main sequence's entry instead. The gap is filled with what
    // follows the image where it was loaded: a pattern, not the zeroes
    // already there.
    board::config cfg;
    cfg.stop_at = loader_main;
    cfg.fills = {{kernel_address, image_end - link_address, 0x5EED5EED}};
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "a start-up walk one line short" : "the shipped start-up");
        board::board b(cfg);
        ASSERT_TRUE(b.load_elf_file(broken ? patched_elf(img(), short_startup_walk, "short-startup")
                                           : img().elf.string())
                        .ok());
        const board::result r = b.run();
        ASSERT_EQ(r.stop, board::stop_kind::stop_address) << r.summary;
        const auto stale = b.incoherent_lines(link_address, image_end - link_address);
        EXPECT_EQ(stale, broken ? std::vector<std::uint32_t>{image_end - line}
                                : std::vector<std::uint32_t>{});
    }
}

// ---------------------------------------------------------------- real images

enum class kind { demo, real_kernel, library };

struct real_case {
    const char* name;
    kind what;
    image::compression how; // for the library's slice
};

// A slice of the MIPS libc's code in each class of properties the decoder handles
// apart: no literal context, the defaults, position bits only, the most of each.
const real_case real_cases[] = {
    {"demo", kind::demo, {}},
    {"real_kernel", kind::real_kernel, {}},
    {"libc_lc0_lp0_pb0", kind::library, {0, 0, 0}},
    {"libc_lc3_lp0_pb2", kind::library, {3, 0, 2}},
    {"libc_lc1_lp2_pb2", kind::library, {1, 2, 2}},
    {"libc_lc0_lp4_pb0", kind::library, {0, 4, 0}},
    {"libc_lc4_lp0_pb4", kind::library, {4, 0, 4}},
    {"libc_lc8_lp4_pb4", kind::library, {8, 4, 4}},
};

struct start_case {
    const char* name;
    std::uint32_t address;
};

void PrintTo(const real_case& c, std::ostream* os)
{
    *os << c.name;
}

void PrintTo(const start_case& s, std::ostream* os)
{
    *os << s.name;
}

const start_case starts[] = {
    {"at_0x80001000", 0x80001000},
    {"at_0x82000000", 0x82000000},
    {"at_0xA0001000", 0xA0001000},
};

constexpr std::uint32_t libc_slice = 300 * 1024;

struct built_kernel {
    image::bytes raw;
    image::built img;
};

const built_kernel* build(const real_case& c)
{
    static std::map<std::string, built_kernel> cache;
    if (const auto it = cache.find(c.name); it != cache.end()) {
        return &it->second;
    }
    built_kernel k;
    if (c.what == kind::demo) {
        k.raw = image::demo_kernel();
    } else if (c.what == kind::real_kernel) {
        const auto path = image::real_kernel();
        if (path.empty()) {
            return nullptr;
        }
        k.raw = image::read_file(path);
    } else {
        k.raw = image::mips_library_code();
        k.raw.resize(libc_slice);
    }
    // liblzma takes lc + lp up to 4; the LZMA SDK's encoder writes the rest.
    if (c.how.lc + c.how.lp > 4) {
        k.img = image::build_from_stream(std::string("cache-") + c.name,
                                         image::compress_with_lzma_alone(k.raw, c.how), true);
    } else {
        k.img = image::build_from_kernel(std::string("cache-") + c.name, k.raw, c.how);
    }
    return &cache.emplace(c.name, std::move(k)).first->second;
}

class RealImagesUnderTheCacheModel
    : public testing::TestWithParam<std::tuple<real_case, start_case>> {};

TEST_P(RealImagesUnderTheCacheModel, BootClean)
{
    const auto& [c, start] = GetParam();
    const built_kernel* k = build(c);
    if (k == nullptr) {
        GTEST_SKIP() << "no real kernel: the mipsel linux-image package could not be fetched";
    }
    // The demo and the real kernel run on past the hand-off: the demo to its
    // halt loop, Linux to its first exception (nothing on this board answers
    // it). The library slices are no programs: they stop at the hand-off.
    const bool runs = c.what == kind::demo || c.what == kind::real_kernel;
    board::config cfg;
    cfg.start = start.address;
    cfg.stop_at_kernel = !runs;
    board::board* seen = nullptr;
    std::vector<std::uint32_t> stale_at_handoff;
    const auto size = static_cast<std::uint32_t>(k->raw.size());
    cfg.on_kernel_entry = [&](const board::handoff&) {
        stale_at_handoff = seen->incoherent_lines(kernel_address, size);
    };
    board::board b(cfg);
    seen = &b;
    ASSERT_TRUE(b.load_elf_file(k->img.elf).ok());
    const board::result r = b.run();

    ASSERT_TRUE(r.kernel_entered()) << r.summary;
    EXPECT_FALSE(r.coherence.fault) << r.summary;
    EXPECT_EQ(stale_at_handoff, std::vector<std::uint32_t>{});
    EXPECT_NE(board::format_report(r, false).find(
                  "board: cache model: coherent: every fetched line was written back and "
                  "invalidated, barrier seen\n"),
              std::string::npos);
    if (c.what == kind::demo) {
        EXPECT_EQ(r.stop, board::stop_kind::halt_loop) << r.summary;
    } else if (c.what == kind::real_kernel) {
        EXPECT_EQ(r.stop, board::stop_kind::fault) << r.summary;
        EXPECT_GT(r.instructions, r.kernel->instructions) << "the kernel ran no instruction";
    } else {
        EXPECT_EQ(r.stop, board::stop_kind::kernel_entry) << r.summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Boot, RealImagesUnderTheCacheModel,
                         testing::Combine(testing::ValuesIn(real_cases), testing::ValuesIn(starts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
