/*
 * The import thunk: every call an image makes to a model routine comes here
 * through a two-instruction stub that pushes the import's descriptor:
 *
 *   push $descriptor ; jmp sco_import_thunk
 *
 * Descriptor: +0 the routine, +4 the bytes it must pop (its decoration's),
 * +8 the argument bytes to pass it, +12 a count of checked calls, +16 the
 * export it binds, +20 whether each call is told to the model's trace, +24
 * the calls in flight (entered and not yet back in the image: the image is
 * not unmapped under them).
 *
 * The thunk copies the arguments to a frame of its own, aligned to 16 bytes
 * as the host's compiler expects, passes ECX and EDX through (fastcall),
 * calls the routine and then checks that the routine left the stack where
 * its decoration says. A mismatch goes to sco_import_stack_fault, which
 * stops the model naming the routine. Otherwise it returns to the image with
 * the image's own arguments popped as the decoration says, EAX and EDX (the
 * result) untouched.
 */
    .text
    .globl  sco_import_thunk
    .type   sco_import_thunk, @function
sco_import_thunk:
    /* [esp] descriptor, [esp+4] return address, [esp+8] arguments */
    push    %ebp
    mov     %esp, %ebp
    /* [ebp+4] descriptor, [ebp+8] return address, [ebp+12] arguments */
    push    %ebx                /* -4 */
    push    %esi                /* -8 */
    push    %edi                /* -12 */
    push    %ecx                /* -16: the fastcall registers */
    push    %edx                /* -20 */
    mov     4(%ebp), %ebx
    lock incl 24(%ebx)          /* in flight until it is back in the image */
    mov     8(%ebx), %ecx
    mov     %esp, %eax
    sub     %ecx, %eax
    and     $-16, %eax
    mov     %eax, %esp
    mov     %esp, %edi
    lea     12(%ebp), %esi
    cld
    rep movsb
    mov     -16(%ebp), %ecx
    mov     -20(%ebp), %edx
    mov     %esp, %edi          /* the frame the routine gets (EDI survives the call) */
    call    *(%ebx)
    mov     4(%ebx), %ecx
    add     %edi, %ecx
    cmp     %ecx, %esp
    jne     1f
    lock incl 12(%ebx)
    cmpl    $0, 20(%ebx)
    jne     2f
3:
    /* Back to the image: the return address goes just below where the
       caller's stack pointer must end, as if the routine had popped. */
    lock decl 24(%ebx)
    mov     4(%ebx), %ecx
    mov     8(%ebp), %esi
    mov     %esi, 8(%ebp,%ecx)
    lea     8(%ebp,%ecx), %ecx
    mov     -4(%ebp), %ebx
    mov     -8(%ebp), %esi
    mov     -12(%ebp), %edi
    mov     (%ebp), %ebp
    mov     %ecx, %esp
    ret
2:
    /* Traced: tell the call, its arguments and its result (EAX and EDX
       kept across). */
    mov     %esp, %esi
    and     $-16, %esp
    sub     $4, %esp
    push    %edx
    push    %eax
    push    %ebp                /* the frame: arguments, ECX and EDX as passed */
    call    sco_import_traced
    add     $4, %esp
    pop     %eax
    pop     %edx
    mov     %esi, %esp
    jmp     3b
1:
    mov     %esp, %ecx
    and     $-16, %esp
    sub     $4, %esp
    push    %ecx                /* where the stack pointer was left */
    push    %edi                /* the frame the routine got */
    push    %ebx                /* the descriptor */
    call    sco_import_stack_fault
    ud2
    .size   sco_import_thunk, .-sco_import_thunk
    .section .note.GNU-stack,"",@progbits
