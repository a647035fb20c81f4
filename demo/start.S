/*
 * The demo kernel's entry: a stand-in for a Linux kernel that shows what the
 * loader handed over. It reports where it runs, a0..a3 and sp, then stops in
 * a branch to itself.
 */
    .set    noreorder
    .section .text.entry, "ax", @progbits
    .globl  _start
    .ent    _start
_start:
    bal     1f
    nop
1:  addiu   $t0, $ra, -8        /* run address of _start */
    move    $t1, $sp            /* sp as the loader left it */
    addiu   $sp, $sp, -32
    sw      $t0, 16($sp)        /* fifth and sixth arguments */
    sw      $t1, 20($sp)
    jal     demo_main
    nop
2:  b       2b
    nop
    .end    _start
