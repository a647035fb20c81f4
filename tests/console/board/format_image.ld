/* The format-case image: one block of code, constant data and the console's
   strings at 0x80001000, in one loadable segment; the stack lies above it,
   in memory only. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(format_image_start)

stack_size = 0x4000;

PHDRS
{
    image PT_LOAD;
}

SECTIONS
{
    . = 0x80001000;
    .image : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        KEEP(*(.kstr.first))
        *(.kstr)
        . = ALIGN(4);
        image_end = .;
    } :image =0

    stack_top = ALIGN(image_end, 16) + stack_size;

    /* The image runs from constant data only: a writable static would have
       no start value here, as in the loader. */
    .forbidden : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
        *(.lit4 .lit8 .got .got.* .eh_frame .eh_frame_hdr .init_array .fini_array .ctors .dtors)
    }

    /DISCARD/ : {
        *(.comment .note .note.* .pdr .mdebug.* .gnu.attributes .MIPS.abiflags .reginfo)
    }
}

ASSERT(SIZEOF(.forbidden) == 0, "the format-case image must hold no writable data")
ASSERT(format_image_start == 0x80001000, "the entry must be the image's first instruction")
