// The loader's global words for host builds of the image sources; on the
// target the linker script places them above the image. The workspace is
// apart (tools/loader_workspace.cpp), as the fuzz build puts its own between
// guards.
#include "boot/layout.h"
#include "lzma/lzma.h"

extern "C" {

std::uint32_t stream_remaining;
const std::uint8_t* stream_cursor;
lzma_state_record lzma_decoder_state;
std::uint32_t kernel_size;
std::uint8_t* kernel_load_address;

} // extern "C"
