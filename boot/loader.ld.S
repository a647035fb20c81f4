/*
 * The image: code (startup first), zero fill to 16 bytes, the strings (the
 * end-of-message zero word first), then the compressed kernel stream. Above
 * it, in memory only: a reserved gap, the eight globals, the stack and the
 * decoder's workspace. Run through the C preprocessor (make target writes
 * build/target/loader.ld), so that every address and size comes from
 * boot/layout.h.
 */
#include "boot/layout.h"

OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

link_address = LINK_ADDRESS;
reserved_gap = RESERVED_GAP;
stack_size = STACK_SIZE;

SECTIONS
{
    . = link_address;

    .image : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        code_end = .;
        . = ALIGN(16);
        strings_start = .;
        KEEP(*(.kstr.first))
        *(.kstr)
        . = ALIGN(4);
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
    } =0

    image_end = ALIGN(payload_end, CACHE_LINE) + reserved_gap;

    globals_start = image_end;
    stream_remaining = globals_start + GLOBAL_STREAM_REMAINING;
    stream_cursor = globals_start + GLOBAL_STREAM_CURSOR;
    lzma_decoder_state = globals_start + GLOBAL_LZMA_DECODER_STATE;
    kernel_size = globals_start + GLOBAL_KERNEL_SIZE;
    kernel_load_address = globals_start + GLOBAL_KERNEL_LOAD_ADDRESS;
    globals_end = globals_start + GLOBALS_SIZE;

    stack_top = globals_end + stack_size;
    workspace_start = stack_top;

    /* Anything the compiler might emit that has no place in the layout:
       writable or zeroed data, constant tables, unwind tables. */
    .forbidden : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
        *(.rodata .rodata.* .lit4 .lit8 .got .got.*)
        *(.eh_frame .eh_frame_hdr .gcc_except_table .init_array .fini_array .ctors .dtors)
    }

    /DISCARD/ : {
        *(.comment .note .note.* .pdr .mdebug.* .gnu.attributes .MIPS.abiflags .reginfo)
    }
}

ASSERT(SIZEOF(.forbidden) == 0, "the image must hold no data, constant table or unwind table besides code, strings and stream")
ASSERT(startup == link_address, "startup must be the image's first instruction")
ASSERT(strings_start % 16 == 0, "the strings region must start on a multiple of 16")
/* image_end - link_address <= link_address - LOAD_ADDRESS, so that the start-up
   copy never overlaps its own source: kestrin-pack image checks it on this
   link and names the figure, which an assertion here could not. */
