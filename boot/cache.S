/*
 * The hardware edge in assembly: cache maintenance over an address range,
 * the endless stop, and the jump into the kernel.
 */
#include "boot/cache.inc"
#include "boot/layout.h"

    .set    noreorder
    .set    noat
    .text

/* void cache_flush_range(uint32_t start, uint32_t end): every 32-byte line
   that holds a byte of [start, end), ascending; an empty range touches
   nothing. The stop bound is computed modulo 2^32, so a range ending at the
   top of the address space stops at the last line instead of wrapping. */
    .globl  cache_flush_range
    .ent    cache_flush_range
cache_flush_range:
    sltu    $t0, $a0, $a1
    beq     $t0, $zero, 1f
    li      $t1, -CACHE_LINE
    and     $a0, $a0, $t1
    addiu   $a1, $a1, CACHE_LINE - 1
    and     $a1, $a1, $t1
    CACHE_WALK $a0, $a1
1:  jr      $ra
    nop
    .end    cache_flush_range

/* void halt(void): a branch to itself, forever. */
    .globl  halt
    .ent    halt
halt:
    b       halt
    nop
    .end    halt

/* void kernel_enter(const boot_args *args, uint32_t entry): a0..a3 from args,
   $sp back where the main sequence started, and a jump without link. The
   sync drains the kernel's last stores; jr.hb clears the instruction hazard
   so that the first fetch sees the freshly invalidated lines. */
    .globl  kernel_enter
    .ent    kernel_enter
kernel_enter:
    move    $t9, $a1
    lw      $a1, 4($a0)
    lw      $a2, 8($a0)
    lw      $a3, 12($a0)
    lw      $a0, 0($a0)
    lui     $sp, %hi(stack_top - STACK_TOP_RESERVE)
    addiu   $sp, $sp, %lo(stack_top - STACK_TOP_RESERVE)
    sync
    jr.hb   $t9
    nop
    .end    kernel_enter
