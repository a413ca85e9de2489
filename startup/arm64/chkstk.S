// The stack probe that the compiler calls before it lowers the stack pointer
// by more than a page: Windows commits the stack one guard page at a time,
// so each page of the new frame is touched in order, from the top down. The
// frame's size arrives in x15 in units of 16 bytes and must come back
// unchanged; only x16 and x17 may be used.
    .text
    .globl __chkstk
    .p2align 2
__chkstk:
    lsl x16, x15, #4
    mov x17, sp
1:
    sub x17, x17, #4096
    subs x16, x16, #4096
    ldr xzr, [x17]
    b.gt 1b
    ret
