/*
 * The x64 import thunk: every call an x64 image makes to a model routine
 * comes here through a stub that loads the import's descriptor into R11
 * (a scratch register no argument travels in) and jumps:
 *
 *   movabs $descriptor, %r11 ; movabs $sco_import_thunk64, %r10 ; jmp *%r10
 *
 * Descriptor: +0 the routine, +8 the bytes the caller's stack holds beyond
 * the four register arguments and their home space (copied), +16 a count
 * of checked calls, +24 the export it binds, +32 whether each call is told
 * to the model's trace, +36 the calls in flight (entered and not yet back
 * in the image: the image is not unmapped under them).
 *
 * x64 has one calling convention and the callee pops nothing, so there is
 * no stack balance to measure as on x86. What a routine of the wrong
 * convention (the Linux host's instead of the platform's) would get wrong
 * is which registers it keeps: the platform's convention has the callee
 * keep RSI, RDI and XMM6-XMM15, which the host's lets it use freely, and
 * both keep RBX, RBP, RSP and R12-R15. So the thunk checks that RSP, RSI,
 * RDI, R13-R15 and XMM6-XMM15 come back as they went (RBX, RBP and R12
 * carry the thunk's own state across the call); a mismatch goes to
 * sco_import_register_fault, which stops the model naming the routine.
 * (That the routines are of the platform's convention is also checked
 * where the export table is compiled.)
 *
 * The thunk's frame, from RBP:
 *   +8 the image's return address, +16 the home space, +48 stack arguments
 *   -8 RBX, -16 RSI, -24 RDI, -32 R12, -40 R13, -48 R14, -56 R15
 *   -64 RCX, -72 RDX, -80 R8, -88 R9 (the register arguments, for the trace)
 *   -96 pad, -256..-97 XMM6-XMM15 as passed
 */
    .text
    .globl  sco_import_thunk64
    .type   sco_import_thunk64, @function
sco_import_thunk64:
    push    %rbp
    mov     %rsp, %rbp
    push    %rbx
    push    %rsi
    push    %rdi
    push    %r12
    push    %r13
    push    %r14
    push    %r15
    push    %rcx
    push    %rdx
    push    %r8
    push    %r9
    sub     $168, %rsp          /* pad and XMM6-XMM15: RSP = RBP - 256 */
    movdqu  %xmm6, 0(%rsp)
    movdqu  %xmm7, 16(%rsp)
    movdqu  %xmm8, 32(%rsp)
    movdqu  %xmm9, 48(%rsp)
    movdqu  %xmm10, 64(%rsp)
    movdqu  %xmm11, 80(%rsp)
    movdqu  %xmm12, 96(%rsp)
    movdqu  %xmm13, 112(%rsp)
    movdqu  %xmm14, 128(%rsp)
    movdqu  %xmm15, 144(%rsp)
    mov     %r11, %rbx          /* the descriptor (RBX survives the call) */
    lock incl 36(%rbx)          /* in flight until it is back in the image */
    /* The routine's frame: home space, then the stack arguments copied. */
    mov     8(%rbx), %rcx
    mov     %rsp, %rax
    sub     %rcx, %rax
    sub     $32, %rax
    and     $-16, %rax
    mov     %rax, %rsp
    lea     32(%rsp), %rdi
    lea     48(%rbp), %rsi
    cld
    rep movsb
    mov     %rsp, %r12          /* where RSP must come back */
    /* RSI and RDI as the image had them: the routine must keep them. */
    mov     -16(%rbp), %rsi
    mov     -24(%rbp), %rdi
    mov     -64(%rbp), %rcx
    mov     -72(%rbp), %rdx
    mov     -80(%rbp), %r8
    mov     -88(%rbp), %r9
    call    *(%rbx)
    /* Every register the platform's convention keeps, as it went. */
    cmp     %r12, %rsp
    jne     1f
    cmp     -16(%rbp), %rsi
    jne     1f
    cmp     -24(%rbp), %rdi
    jne     1f
    cmp     -40(%rbp), %r13
    jne     1f
    cmp     -48(%rbp), %r14
    jne     1f
    cmp     -56(%rbp), %r15
    jne     1f
    mov     %rax, %r13          /* the result, while XMM6-XMM15 are compared */
    lea     -256(%rbp), %r14
    /* Compare XMM6..XMM15 against the saved copies, one by one. */
    pcmpeqb (%r14), %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  16(%r14), %xmm6
    pcmpeqb %xmm7, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  32(%r14), %xmm6
    pcmpeqb %xmm8, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  48(%r14), %xmm6
    pcmpeqb %xmm9, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  64(%r14), %xmm6
    pcmpeqb %xmm10, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  80(%r14), %xmm6
    pcmpeqb %xmm11, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  96(%r14), %xmm6
    pcmpeqb %xmm12, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  112(%r14), %xmm6
    pcmpeqb %xmm13, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  128(%r14), %xmm6
    pcmpeqb %xmm14, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  144(%r14), %xmm6
    pcmpeqb %xmm15, %xmm6
    pmovmskb %xmm6, %eax
    cmp     $0xFFFF, %eax
    jne     1f
    movdqu  (%r14), %xmm6       /* XMM6 as it was */
    mov     %r13, %rax
    lock incl 16(%rbx)
    cmpl    $0, 32(%rbx)
    jne     2f
3:
    /* Back to the image: RAX (the result) kept, the kept registers as the
       image had them. */
    lock decl 36(%rbx)
    mov     -8(%rbp), %rbx
    mov     -16(%rbp), %rsi
    mov     -24(%rbp), %rdi
    mov     -32(%rbp), %r12
    mov     -40(%rbp), %r13
    mov     -48(%rbp), %r14
    mov     -56(%rbp), %r15
    mov     %rbp, %rsp
    pop     %rbp
    ret
2:
    /* Traced: tell the call, its arguments and its result (the host's
       convention: RDI the frame, RSI the result, RDX the descriptor). */
    mov     %rax, %r13
    mov     %rbp, %rdi
    mov     %rax, %rsi
    mov     %rbx, %rdx
    mov     %rsp, %r14
    and     $-16, %rsp
    call    sco_import_traced64
    mov     %r14, %rsp
    mov     %r13, %rax
    jmp     3b
1:
    /* A kept register came back changed: RDI the descriptor, RSI the
       thunk's frame (the registers as they went), RDX where RSP was left. */
    mov     %rsp, %rdx
    mov     %rbx, %rdi
    mov     %rbp, %rsi
    and     $-16, %rsp
    call    sco_import_register_fault
    ud2
    .size   sco_import_thunk64, .-sco_import_thunk64
    .section .note.GNU-stack,"",@progbits
