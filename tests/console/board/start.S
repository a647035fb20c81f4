/*
 * Entry of the format-case image: a stack, one case, then a branch to itself
 * that the board reports as the halt loop. A case that ends in the fatal stop
 * never comes back here; it stays in halt instead.
 */
#include "boot/layout.h"

    .set    noreorder
    .section .text.entry, "ax", @progbits
    .globl  format_image_start
    .ent    format_image_start
format_image_start:
    /* The 16 bytes above sp are the argument save area that the O32 calling
       convention gives every callee; console_printf spills a1..a3 there. */
    lui     $sp, %hi(stack_top - STACK_TOP_RESERVE)
    addiu   $sp, $sp, %lo(stack_top - STACK_TOP_RESERVE)
    jal     format_image_main
    nop
    .globl  format_image_done
format_image_done:
    b       format_image_done
    nop
    .end    format_image_start
