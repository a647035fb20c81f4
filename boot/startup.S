/*
 * The loader's entry, the image's first instruction. It runs wherever the
 * boot monitor placed the image, with no stack, touching only scratch
 * registers, ra (through the one bal) and, last, sp; a0..a3 carry the boot
 * monitor's arguments through to the main sequence untouched.
 */
#include "boot/cache.inc"
#include "boot/layout.h"

#define CP0_COUNT $9
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19

/* CU0 set; IE, EXL, ERL and KSU cleared; every other Status bit kept. */
#define STATUS_SET 0x1000001F
#define STATUS_FLIP 0x1F

    .set    noreorder
    .set    noat
    .section .text.entry, "ax", @progbits
    .globl  startup
    .ent    startup
startup:
    /* No watchpoint or pending software interrupt may fire later on. */
    mtc0    $zero, CP0_WATCHLO
    mtc0    $zero, CP0_WATCHHI
    mtc0    $zero, CP0_CAUSE

    /* Kernel mode, interrupts off, coprocessor 0 usable. */
    mfc0    $t0, CP0_STATUS
    li      $t1, STATUS_SET
    or      $t0, $t0, $t1
    xori    $t0, $t0, STATUS_FLIP
    mtc0    $t0, CP0_STATUS
    /* The timer writes below must see the new Status. */
    ehb

    /* No timer interrupt can be pending when the kernel enables them. */
    mtc0    $zero, CP0_COUNT
    mtc0    $zero, CP0_COMPARE
    ehb

    /* Where do we run? ra = run address of 1:, t0 = its link address. */
    bal     1f
    nop
1:  lui     $t0, %hi(1b)
    addiu   $t0, $t0, %lo(1b)
    subu    $t0, $ra, $t0
    beq     $t0, $zero, zero_globals
    nop

    /* Move the image, and the reserved gap after it, to the link address.
       The source lies wholly below the destination, so an ascending word
       copy is safe. Eight whole words a pass, stored in ascending order: the
       moved range runs between two cache-line boundaries, so it is a whole
       number of 32-byte passes, and a word costs 2.5 instructions rather
       than 7 one word a pass would. */
    lui     $t1, %hi(link_address)
    addiu   $t1, $t1, %lo(link_address)
    addu    $t2, $t1, $t0
    lui     $t3, %hi(image_end)
    addiu   $t3, $t3, %lo(image_end)
copy_word:
    lw      $t4, 0($t2)
    lw      $t5, 4($t2)
    lw      $t6, 8($t2)
    lw      $t7, 12($t2)
    sw      $t4, 0($t1)
    sw      $t5, 4($t1)
    sw      $t6, 8($t1)
    sw      $t7, 12($t1)
    lw      $t4, 16($t2)
    lw      $t5, 20($t2)
    lw      $t6, 24($t2)
    lw      $t7, 28($t2)
    sw      $t4, 16($t1)
    sw      $t5, 20($t1)
    sw      $t6, 24($t1)
    sw      $t7, 28($t1)
    addiu   $t1, $t1, CACHE_LINE
    slt     $t8, $t1, $t3
    bne     $t8, $zero, copy_word
    addiu   $t2, $t2, CACHE_LINE

    /* The moved code is in the data cache only: push it to memory and drop
       any stale instruction lines before jumping into it. */
    lui     $t1, %hi(link_address)
    addiu   $t1, $t1, %lo(link_address)
    CACHE_WALK $t1, $t3
    sync

zero_globals:
    lui     $t1, %hi(globals_start)
    addiu   $t1, $t1, %lo(globals_start)
    lui     $t2, %hi(globals_end)
    addiu   $t2, $t2, %lo(globals_end)
3:  beq     $t1, $t2, 4f
    nop
    sw      $zero, 0($t1)
    b       3b
    addiu   $t1, $t1, 4

    /* jr.hb clears the instruction hazard of the invalidations above, so
       that the first fetch from the moved image misses the instruction
       cache and reads what the data cache wrote back. */
4:  lui     $t9, %hi(loader_main)
    addiu   $t9, $t9, %lo(loader_main)
    lui     $sp, %hi(stack_top - STACK_TOP_RESERVE)
    addiu   $sp, $sp, %lo(stack_top - STACK_TOP_RESERVE)
    jr.hb   $t9
    nop
    .end    startup
