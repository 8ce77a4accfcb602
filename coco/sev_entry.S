/*
 * SEV support of the entry code: the encryption-bit query (the same bytes in 32-bit and 64-bit
 * mode), the 32-bit #VC handler for CPUID with its one-gate IDT, and the two read-back checks
 * that prove the encryption bit through freshly built page tables.
 */
#define MSR_SEV_STATUS 0xc0010131
#define MSR_GHCB 0xc0010130
#define GHCB_MSR_CPUID_REQ 0x004
#define GHCB_MSR_CPUID_RESP 0x005
#define GHCB_MSR_TERM_REQ 0x100
#define SVM_EXIT_CPUID 0x72
#define X86_TRAP_VC 29

	.text

/*
 * C-bit position when SEV is active, else 0. Every instruction here decodes the same in both
 * modes (push/pop %ebx are push/pop %rbx in 64-bit mode); %ebx/%rbx is kept for either caller.
 */
	.code32
	.globl sev_query_cbit
	.type sev_query_cbit, @function
sev_query_cbit:
	pushl %ebx
	movl $0x80000000, %eax
	cpuid
	cmpl $0x8000001f, %eax
	jb 1f
	movl $0x8000001f, %eax
	cpuid
	testl $2, %eax
	jz 1f
	movl $MSR_SEV_STATUS, %ecx
	rdmsr
	testl $1, %eax
	jz 1f
	movl %ebx, %eax
	andl $0x3f, %eax
	popl %ebx
	ret
1:	xorl %eax, %eax
	popl %ebx
	ret
	.size sev_query_cbit, . - sev_query_cbit

/* idt32_write_gate(handler, vector, table): one present 32-bit interrupt gate, selector 0x08. */
	.globl idt32_write_gate
	.type idt32_write_gate, @function
idt32_write_gate:
	pushl %ebx
	movl 8(%esp), %eax
	movl 12(%esp), %ecx
	movl 16(%esp), %edx
	leal (%edx, %ecx, 8), %edx
	movl %eax, %ebx
	andl $0xffff, %ebx
	orl $(0x08 << 16), %ebx
	movl %ebx, (%edx)
	andl $0xffff0000, %eax
	orl $0x8e00, %eax
	movl %eax, 4(%edx)
	popl %ebx
	ret
	.size idt32_write_gate, . - idt32_write_gate

/* The loader's IDT is not trusted: ours has the #VC gate only. Keeps %ebx, %esi, %edi, %ebp. */
	.globl idt32_setup
	.type idt32_setup, @function
idt32_setup:
	pushl %ebx
	call 1f
1:	popl %ebx
	leal (idt32_table - 1b)(%ebx), %ecx
	leal (vc_handler32 - 1b)(%ebx), %eax
	pushl %ecx
	pushl $X86_TRAP_VC
	pushl %eax
	call idt32_write_gate
	addl $12, %esp
	leal (idt32_table - 1b)(%ebx), %ecx
	movl %ecx, (idt32_desc + 2 - 1b)(%ebx)
	lidt (idt32_desc - 1b)(%ebx)
	popl %ebx
	ret
	.size idt32_setup, . - idt32_setup

/*
 * ghcb_msr_cpuid32: %eax = register index (0-3 for EAX, EBX, ECX, EDX), %edx = CPUID function.
 * Returns %eax = 0 with the register's value in %edx, or %eax = -1. Clobbers %ecx.
 */
	.globl ghcb_msr_cpuid32
	.type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
	shll $30, %eax
	orl $GHCB_MSR_CPUID_REQ, %eax
	movl $MSR_GHCB, %ecx
	wrmsr
	rep; vmmcall
	movl $MSR_GHCB, %ecx
	rdmsr
	andl $0x3fffffff, %eax		/* bits 31:30 echo the register index */
	cmpl $GHCB_MSR_CPUID_RESP, %eax
	jne 1f
	xorl %eax, %eax
	ret
1:	movl $-1, %eax
	ret
	.size ghcb_msr_cpuid32, . - ghcb_msr_cpuid32

/* One register of the answer into its saved slot; %ebx holds the function. */
.macro VC32_CPUID_REG index, slot
	movl $\index, %eax
	movl %ebx, %edx
	call ghcb_msr_cpuid32
	testl %eax, %eax
	jnz .Lvc32_terminate
	movl %edx, \slot(%esp)
.endm

/*
 * 32-bit #VC handler: CPUID only, through the GHCB MSR protocol (the SNP CPUID table is not
 * copied yet). Frame: EFLAGS, CS, EIP, exit code, then the four registers pushed here.
 */
	.globl vc_handler32
	.type vc_handler32, @function
vc_handler32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	/* 0 edx, 4 ecx, 8 ebx, 12 eax, 16 exit code, 20 eip */
	cmpl $SVM_EXIT_CPUID, 16(%esp)
	jne .Lvc32_terminate
	movl 12(%esp), %ebx
	VC32_CPUID_REG 0, 12
	VC32_CPUID_REG 1, 8
	VC32_CPUID_REG 2, 4
	VC32_CPUID_REG 3, 0
	/* The set-up relies on these answers: a hypervisor must not hide SEV. */
	cmpl $0x80000000, %ebx
	jne 1f
	cmpl $0x8000001f, 12(%esp)
	jb .Lvc32_terminate
1:	cmpl $0x8000001f, %ebx
	jne 2f
	testl $2, 12(%esp)
	jz .Lvc32_terminate
2:	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	addl $4, %esp
	addl $2, (%esp)
	iretl
.Lvc32_terminate:
	movl $GHCB_MSR_TERM_REQ, %eax
	xorl %edx, %edx
	movl $MSR_GHCB, %ecx
	wrmsr
	rep; vmmcall
	hlt
	jmp .Lvc32_terminate
	.size vc_handler32, . - vc_handler32

/*
 * Called with CR3 on the entry's page tables, EFER.LME set and paging off: a random value stored
 * now must read back the same through those tables, or the encryption bit is not what the
 * hypervisor claimed. Keeps %ebx, %esi, %edi, %ebp.
 */
	.globl sev_check_cbit_32
	.type sev_check_cbit_32, @function
sev_check_cbit_32:
	pushl %ebx
	pushl %edi
	call 1f
1:	popl %edi
	cmpl $0, (sev_status_copy - 1b)(%edi)
	je 5f
2:	rdrand %eax
	jnc 2b
3:	rdrand %edx
	jnc 3b
	movl %eax, (cbit_probe_word - 1b)(%edi)
	movl %edx, (cbit_probe_word + 4 - 1b)(%edi)
	movl %cr0, %ebx
	movl $0x80000001, %ecx
	movl %ecx, %cr0
	cmpl %eax, (cbit_probe_word - 1b)(%edi)
	jne 4f
	cmpl %edx, (cbit_probe_word + 4 - 1b)(%edi)
	jne 4f
	movl %ebx, %cr0
5:	popl %edi
	popl %ebx
	ret
4:	hlt
	jmp 4b
	.size sev_check_cbit_32, . - sev_check_cbit_32

/*
 * sev_check_cbit_64(new top table) -> the table: the same proof through the identity map before
 * it is loaded. A mismatch leaves no usable stack, so any exception ends in a shutdown.
 */
	.code64
	.globl sev_check_cbit_64
	.type sev_check_cbit_64, @function
sev_check_cbit_64:
	movq %rdi, %rax
	cmpq $0, enc_bit_mask(%rip)
	je 2f
	cmpq $0, sev_status_copy(%rip)
	je 2f
	movq %cr4, %rsi
	movq %rsi, %rcx
	andq $~0x80, %rcx		/* global pages off: every translation is flushed */
	movq %rcx, %cr4
1:	rdrand %rdx
	jnc 1b
	movq %rdx, cbit_probe_word(%rip)
	movq %cr3, %rcx
	movq %rdi, %cr3
	movq cbit_probe_word(%rip), %r8
	movq %rcx, %cr3
	movq %rsi, %cr4
	cmpq %rdx, %r8
	jne 3f
	movq %rdi, %rax
2:	ret
3:	movq $-4096, %rsp
4:	hlt
	jmp 4b
	.size sev_check_cbit_64, . - sev_check_cbit_64

	.data
	.balign 8
	.globl cbit_probe_word, idt32_table, idt32_desc
cbit_probe_word:
	.quad 0
idt32_table:
	.fill 32, 8, 0
idt32_desc:
	.word 0xff
	.long 0

	.section .note.GNU-stack, "", @progbits
