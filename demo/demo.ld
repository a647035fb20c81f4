/* The demo kernel: one raw block of code and strings, run at 0x80001000. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    . = 0x80001000;
    .text : {
        demo_start = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        demo_end = .;
    } =0
    /DISCARD/ : {
        *(.comment .note .note.* .pdr .mdebug.* .gnu.attributes .MIPS.abiflags .reginfo)
        *(.data .bss .sdata .sbss)
    }
}
