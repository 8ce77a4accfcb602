/*
 * cpu_check_longmode: 32-bit, no arguments; %eax = 0 when the processor can run the image, else 1.
 * Runs with EFLAGS cleared and restores the caller's EFLAGS; keeps %ebx, %esi, %edi, %ebp.
 */
#define CPUID1_EDX_REQUIRED 0x07008161 /* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define MSR_MISC_ENABLE 0x1a0
#define MISC_ENABLE_XD_DISABLE_HI 0x4 /* bit 34: execute-disable bit disabled */

	.text
	.code32
	.globl cpu_check_longmode
	.type cpu_check_longmode, @function
cpu_check_longmode:
	pushfl
	pushl %ebx
	pushl $0
	popfl

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lfail

	/* Intel parts that can disable the execute-disable bit: turn it back on. */
	cmpl $0x756e6547, %ebx		/* "Genu" */
	jne .Lfeatures
	cmpl $0x49656e69, %edx		/* "ineI" */
	jne .Lfeatures
	cmpl $0x6c65746e, %ecx		/* "ntel" */
	jne .Lfeatures
	movl $1, %eax
	cpuid
	movl %eax, %ebx
	andl $0x0ff00f00, %eax
	shrl $8, %eax			/* family value */
	cmpl $6, %eax
	ja .Lmisc_enable
	jb .Lfeatures
	andl $0x000f00f0, %ebx
	shrl $4, %ebx			/* model value */
	cmpl $0xd, %ebx
	jb .Lfeatures
.Lmisc_enable:
	movl $MSR_MISC_ENABLE, %ecx
	rdmsr
	testl $MISC_ENABLE_XD_DISABLE_HI, %edx
	jz .Lfeatures
	andl $~MISC_ENABLE_XD_DISABLE_HI, %edx
	wrmsr

.Lfeatures:
	movl $1, %eax
	cpuid
	andl $CPUID1_EDX_REQUIRED, %edx
	cmpl $CPUID1_EDX_REQUIRED, %edx
	jne .Lfail

	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lfail

	movl $0x80000001, %eax
	cpuid
	btl $29, %edx			/* long mode */
	jnc .Lfail

	xorl %eax, %eax
	jmp .Lout
.Lfail:
	movl $1, %eax
.Lout:
	popl %ebx
	popfl
	ret
	.size cpu_check_longmode, . - cpu_check_longmode

	.section .note.GNU-stack, "", @progbits
