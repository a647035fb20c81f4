// The decoding loop on streams that the test encoder writes symbol by symbol:
// the first symbol, distances at the first output byte, overlapping copies,
// matched literals, state successors, every length range and distance slot,
// the three ways a decode ends, and where the input may end.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

#include "boot/layout.h"
#include "lzma/lzma.h"
#include "tests/lzma/test_encoder.h"
#include "tests/lzma/test_support.h"

namespace {

using lzma_test::canary;
using lzma_test::decode;
using lzma_test::properties_byte;
using lzma_test::test_encoder;
using bytes = std::vector<std::uint8_t>;
using symbols = std::function<void(test_encoder&)>;

constexpr std::uint32_t default_lc = 3;
constexpr std::uint32_t default_lp = 0;
constexpr std::uint32_t default_pb = 2;
constexpr std::uint8_t default_properties = properties_byte(default_lc, default_lp, default_pb);

test_encoder default_encoder()
{
    return test_encoder(default_lc, default_lp, default_pb);
}

// Random symbols that move the cells far from 0x400 and from each other, so
// that a decision taken on a wrong cell decodes other bits; and, after a
// case, more of them, so that such a slip shows in the output.
void warm_up(test_encoder& encoder, std::uint32_t count = 400)
{
    std::mt19937 rng(2024);
    lzma_test::random_symbols(encoder, rng, count);
}

void tail(test_encoder& encoder)
{
    std::mt19937 rng(7);
    lzma_test::random_symbols(encoder, rng, 200);
}

void random_literals(test_encoder& encoder, std::uint32_t count, std::uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    for (std::uint32_t i = 0; i < count; ++i) {
        encoder.literal(static_cast<std::uint8_t>(rng()));
    }
}

bytes with_canary(bytes content, std::uint32_t area_size)
{
    content.resize(area_size, canary);
    return content;
}

bytes prefix(const bytes& data, std::uint32_t size)
{
    return bytes(data.begin(), data.begin() + std::min<std::size_t>(size, data.size()));
}

// Decodes what the encoder wrote into exactly its content's size.
void expect_round_trip(test_encoder& encoder, std::uint8_t properties)
{
    ASSERT_TRUE(encoder.valid());
    const bytes content = encoder.content();
    const bytes coded = encoder.finish();
    const auto run = decode(coded, properties, static_cast<std::uint32_t>(content.size()));
    EXPECT_EQ(run.result, lzma_ok);
    EXPECT_TRUE(run.area == content);
}

TEST(LzmaDecoder, FirstSymbol)
{
    struct first_symbol_case {
        const char* name;
        symbols write;
        lzma_result result;
    };
    const first_symbol_case cases[] = {
        {"new match, distance 1", [](test_encoder& e) { e.match(1, 2); }, lzma_data_error},
        {"new match, distance 5", [](test_encoder& e) { e.match(5, 10); }, lzma_data_error},
        {"new match, distance 300", [](test_encoder& e) { e.match(300, 18); }, lzma_data_error},
        {"new match, distance 2^31", [](test_encoder& e) { e.match(0x80000000, 273); },
         lzma_data_error},
        {"long rep0", [](test_encoder& e) { e.long_rep(0, 2); }, lzma_data_error},
        {"long rep1", [](test_encoder& e) { e.long_rep(1, 9); }, lzma_data_error},
        {"long rep2", [](test_encoder& e) { e.long_rep(2, 17); }, lzma_data_error},
        {"long rep3", [](test_encoder& e) { e.long_rep(3, 273); }, lzma_data_error},
        {"short rep", [](test_encoder& e) { e.short_rep(); }, lzma_data_error},
        {"end marker", [](test_encoder& e) { e.end_marker(); }, lzma_ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_encoder encoder = default_encoder();
        c.write(encoder);
        random_literals(encoder, 20); // never to be reached
        const auto run = decode(encoder.finish(), default_properties, 100);
        EXPECT_EQ(run.result, c.result);
        EXPECT_TRUE(run.area == bytes(100, canary)) << "bytes were written";
    }
}

// A distance may reach back exactly to the first output byte, not one further.
// The positions sit at the edges of distance slots of every coding kind.
TEST(LzmaDecoder, DistanceReachingTheFirstByte)
{
    const std::uint32_t positions[] = {1,   2,   3,   4,   5,   7,    8,    13,    96,   128,
                                       129, 192, 193, 256, 257, 4096, 4097, 65536, 65537};
    for (const std::uint32_t pos : positions) {
        SCOPED_TRACE(pos);
        for (const std::uint32_t distance : {pos, pos + 1}) {
            SCOPED_TRACE(distance);
            test_encoder encoder = default_encoder();
            random_literals(encoder, pos);
            const bytes literals = encoder.content();
            encoder.match(distance, 5);
            random_literals(encoder, 5);
            const bool accepted = distance == pos;
            ASSERT_EQ(encoder.valid(), accepted);
            const std::uint32_t area_size = pos + 10;
            const auto run = decode(encoder.finish(), default_properties, area_size);
            if (accepted) {
                EXPECT_EQ(run.result, lzma_ok);
                EXPECT_TRUE(run.area == encoder.content());
                EXPECT_TRUE(std::equal(literals.begin(), literals.begin() + std::min(pos, 5u),
                                       run.area.begin() + pos))
                    << "the copy does not start at the first byte";
            } else {
                EXPECT_EQ(run.result, lzma_data_error);
                EXPECT_TRUE(run.area == with_canary(literals, area_size));
            }
        }
    }
}

// Copies go forward byte by byte: a distance below the length repeats the
// last distance bytes; distance 1 repeats one byte.
TEST(LzmaDecoder, OverlappingCopies)
{
    struct copy_case {
        const char* name;
        symbols write;
        bytes expected;
    };
    bytes run_of_b = {'A'};
    run_of_b.insert(run_of_b.end(), 300, 'B');
    const copy_case cases[] = {
        {"300 bytes at distance 1",
         [](test_encoder& e) {
             e.literal('A');
             e.literal('B');
             e.match(1, 273);
             e.long_rep(0, 26);
         },
         run_of_b},
        {"distance 2, length 9",
         [](test_encoder& e) {
             e.literal('x');
             e.literal('y');
             e.match(2, 9);
         },
         {'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y', 'x'}},
        {"distance 3 from the first byte, length 10",
         [](test_encoder& e) {
             e.literal('a');
             e.literal('b');
             e.literal('c');
             e.match(3, 10);
         },
         {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_encoder encoder = default_encoder();
        c.write(encoder);
        ASSERT_TRUE(encoder.content() == c.expected);
        const auto run = decode(encoder.finish(), default_properties,
                                static_cast<std::uint32_t>(c.expected.size()));
        EXPECT_EQ(run.result, lzma_ok);
        EXPECT_TRUE(run.area == c.expected);
    }
}

// A matched literal follows match_byte's cells while their bits agree and the
// plain cells from the first disagreement on. lc 0 puts every literal in one
// coder, so the warm-up trains the plain cells well.
TEST(LzmaDecoder, MatchedLiterals)
{
    struct matched_case {
        const char* name;
        std::uint8_t match_byte, literal;
    };
    const matched_case cases[] = {
        {"first bit differs", 0x00, 0x80}, {"first bit differs, all ones", 0xFF, 0x7F},
        {"last bit differs", 0x00, 0x01},  {"every bit agrees", 0x5A, 0x5A},
        {"every bit differs", 0xFF, 0x00}, {"fourth bit differs", 0x80, 0x90},
    };
    constexpr std::uint8_t properties = properties_byte(0, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_encoder encoder(0, 0, 0);
        warm_up(encoder);
        encoder.literal(c.match_byte);
        encoder.match(1, 2);
        ASSERT_GE(encoder.state(), 7u);
        encoder.literal(c.literal);
        tail(encoder);
        expect_round_trip(encoder, properties);
    }
}

// Each row reaches a state and leaves it with one kind of symbol; the state
// that follows chooses the cells of the next symbols (and whether a literal
// is matched), which the tail then depends on.
TEST(LzmaDecoder, StateSuccessors)
{
    struct successor_case {
        const char* name;
        symbols write;
        std::uint32_t state;
    };
    const successor_case cases[] = {
        {"literal after 11 gives 5",
         [](test_encoder& e) {
             e.match(3, 4);
             e.long_rep(0, 3);
             e.literal(0x41);
         },
         5},
        {"literal after 9 gives 6",
         [](test_encoder& e) {
             e.short_rep();
             e.literal(0x42);
         },
         6},
        {"literal after 6 gives 3",
         [](test_encoder& e) {
             e.short_rep();
             e.literal(0x43);
             e.literal(0x44);
         },
         3},
        {"literal after 3 gives 0",
         [](test_encoder& e) {
             e.short_rep();
             e.literal(0x43);
             e.literal(0x44);
             e.literal(0x45);
         },
         0},
        {"literal after 10 gives 4",
         [](test_encoder& e) {
             e.match(2, 2);
             e.match(5, 2);
             e.literal(0x46);
         },
         4},
        {"literal after 8 gives 5",
         [](test_encoder& e) {
             e.long_rep(1, 4);
             e.literal(0x47);
         },
         5},
        {"literal after 7 gives 4",
         [](test_encoder& e) {
             e.match(7, 3);
             e.literal(0x48);
         },
         4},
        {"long rep after 7 gives 11",
         [](test_encoder& e) {
             e.match(4, 5);
             e.long_rep(2, 6);
         },
         11},
        {"short rep after 6 gives 9",
         [](test_encoder& e) {
             e.short_rep();
             e.literal(0x49);
             e.short_rep();
         },
         9},
        {"short rep after 7 gives 11",
         [](test_encoder& e) {
             e.match(9, 2);
             e.short_rep();
         },
         11},
        {"new match after 11 gives 10",
         [](test_encoder& e) {
             e.match(9, 2);
             e.short_rep();
             e.match(6, 3);
         },
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_encoder encoder = default_encoder();
        warm_up(encoder);
        random_literals(encoder, 4); // from any state to state 0
        ASSERT_EQ(encoder.state(), 0u);
        c.write(encoder);
        ASSERT_EQ(encoder.state(), c.state);
        tail(encoder);
        expect_round_trip(encoder, default_properties);
    }
}

// Lengths at the edges of the low, mid and high ranges, in new matches and
// long reps, at two position states (their own low and mid trees, shared
// choice cells and high tree).
TEST(LzmaDecoder, LengthRanges)
{
    const std::uint32_t lengths[] = {2, 9, 10, 17, 18, 273};
    for (const std::uint32_t length : lengths) {
        for (const std::uint32_t pos_offset : {0u, 1u}) {
            for (const bool rep : {false, true}) {
                SCOPED_TRACE(testing::Message() << "length " << length << " pos_state offset "
                                                << pos_offset << (rep ? " long rep" : " match"));
                test_encoder encoder = default_encoder();
                warm_up(encoder);
                random_literals(encoder, 4 - encoder.content().size() % 4 + pos_offset);
                if (rep) {
                    encoder.long_rep(1, length);
                } else {
                    encoder.match(3, length);
                }
                encoder.literal(0x33);
                encoder.match(2, length); // the same length at another position
                tail(encoder);
                expect_round_trip(encoder, default_properties);
            }
        }
    }
}

// Distances at both ends of every slot that 2^19 bytes of content can reach:
// the position slot trees of all four length classes, each mid-distance tree,
// the direct bits and the align tree.
TEST(LzmaDecoder, DistanceSlots)
{
    test_encoder encoder = default_encoder();
    random_literals(encoder, (1u << 19) + 16);
    for (std::uint32_t slot = 0; slot < 38; ++slot) {
        std::uint32_t first = slot;
        std::uint32_t last = slot;
        if (slot >= 4) {
            const std::uint32_t n = slot / 2 - 1;
            first = (2 | (slot & 1)) << n;
            last = first + (1u << n) - 1;
        }
        for (const std::uint32_t code : {first, last}) {
            for (const std::uint32_t length : {2u, 3u, 4u, 5u}) {
                encoder.match(code + 1, length);
                encoder.literal(static_cast<std::uint8_t>(code));
            }
        }
    }
    tail(encoder);
    expect_round_trip(encoder, default_properties);
}

// The cells saturate at 2017 after a run of zeros and at 31 after a run of
// ones, and must stay there.
TEST(LzmaDecoder, SaturatedCells)
{
    test_encoder encoder = default_encoder();
    for (const std::uint8_t byte : {0x00, 0xFF, 0x00}) {
        for (int i = 0; i < 3000; ++i) {
            encoder.literal(byte);
        }
    }
    tail(encoder);
    expect_round_trip(encoder, default_properties);
}

// The first literal's coder uses previous byte 0, whatever lies below the
// output. With lc 8 the previous byte alone picks the coder, and the coder
// of 0 comes back for the third byte.
TEST(LzmaDecoder, FirstLiteralCoderIgnoresMemoryBelowOutput)
{
    constexpr std::uint8_t properties = properties_byte(8, 0, 0);
    test_encoder encoder(8, 0, 0);
    for (int i = 0; i < 8; ++i) {
        encoder.literal(0x00);
        encoder.literal(0xC3);
    }
    tail(encoder);
    const bytes content = encoder.content();
    const bytes coded = encoder.finish();
    const auto input_size = static_cast<std::uint32_t>(coded.size());
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[input_size]);
    std::copy(coded.begin(), coded.end(), input.get());
    ASSERT_EQ(lzma_decode_properties(properties), lzma_ok);
    for (const std::uint8_t below : {0x00, 0xC3, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(below));
        const auto size = static_cast<std::uint32_t>(content.size());
        std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[size + 1]);
        area[0] = below;
        EXPECT_EQ(lzma_decode(lzma_decoder_state, input.get(), input_size, area.get() + 1, size),
                  lzma_ok);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), area.get() + 1));
    }
}

// Every combination of the extremes of lc, lp and pb, over thousands of
// random symbols of every kind.
TEST(LzmaDecoder, RandomSymbolStreams)
{
    struct properties_case {
        std::uint32_t lc, lp, pb;
    };
    const properties_case cases[] = {{0, 0, 0}, {3, 0, 2}, {1, 2, 2}, {8, 4, 4},
                                     {8, 0, 0}, {0, 4, 0}, {2, 1, 4}, {4, 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lc " << c.lc << " lp " << c.lp << " pb " << c.pb);
        test_encoder encoder(c.lc, c.lp, c.pb);
        std::mt19937 rng(c.lc * 100 + c.lp * 10 + c.pb);
        lzma_test::random_symbols(encoder, rng, 3000);
        expect_round_trip(encoder, properties_byte(c.lc, c.lp, c.pb));
    }
}

// output_size 0 decodes nothing and reads only the five start bytes.
TEST(LzmaDecoder, OutputSizeZero)
{
    test_encoder encoder = default_encoder();
    random_literals(encoder, 50);
    const bytes coded = encoder.finish();
    for (std::uint32_t size = 0; size <= 6; ++size) {
        SCOPED_TRACE(size);
        const auto run = decode(prefix(coded, size), default_properties, 0);
        EXPECT_EQ(run.result, size < 5 ? lzma_data_error : lzma_ok);
    }
}

// The first start byte is shifted out unread: any value decodes the same.
TEST(LzmaDecoder, FirstStartByteIsIgnored)
{
    test_encoder encoder = default_encoder();
    warm_up(encoder);
    const bytes content = encoder.content();
    bytes coded = encoder.finish();
    ASSERT_EQ(coded[0], 0x00);
    for (const std::uint8_t first : {0x00, 0x01, 0x80, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(first));
        coded[0] = first;
        const auto run =
            decode(coded, default_properties, static_cast<std::uint32_t>(content.size()));
        EXPECT_EQ(run.result, lzma_ok);
        EXPECT_TRUE(run.area == content);
    }
}

// The three ways a decode ends: at output_size (the rest of a match is
// dropped and what follows stays unread), at an end marker (the area after
// it stays as it was), or at a data error.
TEST(LzmaDecoder, OutputSizeEndsInsideAMatch)
{
    for (const bool rep : {false, true}) {
        SCOPED_TRACE(rep ? "long rep" : "new match");
        test_encoder encoder = default_encoder();
        warm_up(encoder);
        const auto before = static_cast<std::uint32_t>(encoder.content().size());
        if (rep) {
            encoder.long_rep(2, 200);
        } else {
            encoder.match(before / 2, 200);
        }
        tail(encoder);
        const bytes content = encoder.content();
        const bytes coded = encoder.finish();
        for (const std::uint32_t inside : {1u, 77u, 199u, 200u}) {
            SCOPED_TRACE(inside);
            const auto run = decode(coded, default_properties, before + inside, before + 200);
            EXPECT_EQ(run.result, lzma_ok);
            EXPECT_TRUE(run.area == with_canary(prefix(content, before + inside), before + 200));
        }
    }
}

TEST(LzmaDecoder, EndMarker)
{
    test_encoder encoder = default_encoder();
    warm_up(encoder);
    const bytes content = encoder.content();
    const std::uint32_t read_for_content = encoder.bytes_read();
    const bool content_needs_one_more = encoder.range_below_top();
    encoder.end_marker();
    random_literals(encoder, 20); // after the end marker: never decoded
    const bytes coded = encoder.finish();
    const auto size = static_cast<std::uint32_t>(content.size());

    // Stopping at output_size leaves the marker unread: the input may end
    // where the content's last decision (and the final test) left it.
    const bytes without_marker = prefix(coded, read_for_content + (content_needs_one_more ? 1 : 0));
    struct end_case {
        const char* name;
        const bytes& input;
        std::uint32_t output_size, area_size;
    };
    const end_case cases[] = {
        {"output_size is the content", coded, size, size + 50},
        {"the marker ends the decode before output_size", coded, size + 100, size + 100},
        {"the marker is never read", without_marker, size, size + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = decode(c.input, default_properties, c.output_size, c.area_size);
        EXPECT_EQ(run.result, lzma_ok);
        EXPECT_TRUE(run.area == with_canary(content, c.area_size));
    }
}

// An input that ends right after the bytes that the last symbol needed: the
// final input test asks for one byte more exactly when the range ended below
// 2^24. Random literal runs of growing length give both endings, once with
// output_size reached and once with an end marker.
TEST(LzmaDecoder, InputEndingAfterTheLastNeededByte)
{
    for (const bool marker : {false, true}) {
        for (const bool below : {false, true}) {
            SCOPED_TRACE(testing::Message() << (marker ? "end marker" : "output_size")
                                            << (below ? ", range below 2^24" : ", range above"));
            for (std::uint32_t count = 1;; ++count) {
                ASSERT_LT(count, 200u) << "no such ending found";
                test_encoder encoder = default_encoder();
                random_literals(encoder, count, count);
                if (marker) {
                    encoder.end_marker();
                }
                if (encoder.range_below_top() != below) {
                    continue;
                }
                const bytes content = encoder.content();
                const std::uint32_t needed = encoder.bytes_read();
                const bytes coded = encoder.finish();
                const auto size = static_cast<std::uint32_t>(content.size());
                const std::uint32_t output_size = marker ? size + 10 : size;
                const bytes expected = with_canary(content, output_size);

                const auto exact = decode(prefix(coded, needed), default_properties, output_size);
                EXPECT_EQ(exact.result, below ? lzma_data_error : lzma_ok);
                EXPECT_TRUE(exact.area == expected) << "every output byte is written";

                // The flush bytes hold the one the final test asks for.
                const std::uint32_t complete = needed + (below ? 1 : 0);
                ASSERT_LE(complete, coded.size());
                const auto whole = decode(prefix(coded, complete), default_properties, output_size);
                EXPECT_EQ(whole.result, lzma_ok);
                EXPECT_TRUE(whole.area == expected);

                const auto one_less =
                    decode(prefix(coded, needed - 1), default_properties, output_size);
                EXPECT_EQ(one_less.result, lzma_data_error);
                break;
            }
        }
    }
}

TEST(LzmaDecoder, BytesAfterACompleteStreamChangeNothing)
{
    test_encoder encoder = default_encoder();
    warm_up(encoder);
    const bytes content = encoder.content();
    const bytes coded = encoder.finish();
    std::mt19937 rng(5);
    bytes noise(300);
    std::generate(noise.begin(), noise.end(), [&rng] { return static_cast<std::uint8_t>(rng()); });
    const bytes trailers[] = {{}, {0x00}, bytes(16, 0xFF), noise};
    for (const auto& trailer : trailers) {
        SCOPED_TRACE(trailer.size());
        bytes input = coded;
        input.insert(input.end(), trailer.begin(), trailer.end());
        const auto run =
            decode(input, default_properties, static_cast<std::uint32_t>(content.size()));
        EXPECT_EQ(run.result, lzma_ok);
        EXPECT_TRUE(run.area == content);
    }
}

} // namespace
