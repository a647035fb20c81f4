// The decoder's workspace for host builds of the image sources; on the
// target it follows the stack above the image.
#include "lzma/lzma.h"

extern "C" {

// Room for the largest cell count that any accepted properties byte asks for.
std::uint32_t workspace_start[lzma_cell_count(8, 4)];

} // extern "C"
