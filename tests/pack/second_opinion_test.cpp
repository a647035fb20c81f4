// The stream check built around a faulty loader decoder (decoder_fault.cpp):
// liblzma's second opinion must catch each fault and the refusal must name
// both readings; without a fault the same streams pass.
#include <gtest/gtest.h>
#include <string>

#include "tests/pack/decoder_fault.h"
#include "tests/pack/support.h"
#include "tools/errors.h"
#include "tools/stream.h"

namespace {

using pack::bytes;

const bytes& stream()
{
    static const bytes s = pack::stream::compress(pack_test::noise(3000, 5), {}, "kernel");
    return s;
}

struct fault_case {
    const char* what;
    decoder_fault::fault fault;
    const char* message; // empty: the check passes
};

const fault_case cases[] = {
    {"no fault", {}, ""},
    {"byte 1234 spoiled",
     {1234, 0},
     "the loader's decoder and liblzma disagree at byte 1234 of 3000: the loader's decoder "
     "writes 0x"},
    {"the last byte spoiled", {2999, 0}, "disagree at byte 2999 of 3000"},
    {"a data error after 2000 bytes",
     {~0u, 2000},
     "the loader's decoder and liblzma disagree: the loader's decoder stops after 2000 of 3000 "
     "bytes at a match before the start of the output, liblzma writes all 3000 bytes (a fault in "
     "one of the decoders: the stream is not trusted)"},
};

TEST(second_opinion, catches_a_decoder_fault)
{
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        decoder_fault::injected = c.fault;
        std::string refused;
        try {
            pack::stream::check(stream(), "s.lzma");
        } catch (const pack::refusal& r) {
            EXPECT_EQ(r.file(), "s.lzma");
            refused = r.what();
        }
        decoder_fault::injected = {};
        if (*c.message == 0) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_NE(refused.find(c.message), std::string::npos) << refused;
        }
    }
}

} // namespace
