// The loader's global words and workspace for host builds of the image
// sources; on the target the linker script places them above the image.
#include "boot/layout.h"
#include "lzma/lzma.h"

extern "C" {

std::uint32_t stream_remaining;
const std::uint8_t* stream_cursor;
lzma_state_record lzma_decoder_state;
std::uint32_t kernel_size;
std::uint8_t* kernel_load_address;

// Room for the largest cell count that any accepted properties byte asks for.
std::uint32_t workspace_start[lzma_cell_count(8, 4)];

} // extern "C"
