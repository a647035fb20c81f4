// A decoder fault, injected for one test build: this lzma_decode runs the
// loader's decoder (compiled under another name) and then, when asked, spoils
// one output byte or cuts the output short, as a faulty decoder would.
#include "tests/pack/decoder_fault.h"

#include "lzma/lzma.h"

lzma_result lzma_decode_as_built(lzma_state_record& decoder_state, const std::uint8_t* input,
                                 std::uint32_t input_size, std::uint8_t* output,
                                 std::uint32_t output_size);

namespace decoder_fault {

fault injected;

} // namespace decoder_fault

lzma_result lzma_decode(lzma_state_record& decoder_state, const std::uint8_t* input,
                        std::uint32_t input_size, std::uint8_t* output, std::uint32_t output_size)
{
    using decoder_fault::injected;
    if (injected.stop_at != 0 && injected.stop_at < output_size) {
        // The decode ends early with a data error, its output so far kept.
        const lzma_result r =
            lzma_decode_as_built(decoder_state, input, input_size, output, injected.stop_at);
        return r == lzma_ok ? lzma_data_error : r;
    }
    const lzma_result r =
        lzma_decode_as_built(decoder_state, input, input_size, output, output_size);
    if (injected.flip_at < output_size) {
        output[injected.flip_at] ^= 0x01;
    }
    return r;
}
