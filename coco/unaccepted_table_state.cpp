// The unaccepted-memory table in use, shared by the stub (which finds or builds it) and the
// acceptance code (which records into it and reads it). Kept apart so either can link it alone.
#include "efistub/unaccepted_table.h"

[[gnu::section(".data")]] efi_unaccepted_memory* unaccepted_table_ptr = nullptr;

bool unaccepted_table_usable(const efi_unaccepted_memory* table)
{
    uint32_t unit = table->unit_size;
    return table->version == UNACCEPTED_TABLE_VERSION && unit >= EFI_PAGE_SIZE && (unit & (unit - 1)) == 0 &&
           table->phys_base % unit == 0;
}
