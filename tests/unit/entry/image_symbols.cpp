// Host stand-ins for symbols the linker script and the entry assembly give the image.
#include <stdint.h>

extern "C" {
uint8_t _head[16];
void boot_pf_stub() {}
void boot_nmi_stub() {}
void boot_vc_stub_early() {}
void boot_vc_stub() {}
}

// Assembly in the image (callable from the 32-bit entry); no SEV in these tests.
extern "C" uint32_t sev_query_cbit() { return 0; }
