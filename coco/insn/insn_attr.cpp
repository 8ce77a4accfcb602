// Lookups into the attribute tables. They read only the pointer arrays, which
// insn_attr_tables_fill points at the generated tables at run time.
#include "coco/insn/insn_attr.h"

// Finds an attribute word by indexing a table with the opcode byte, or with ModRM.reg for groups.
// The second index of each array is the last-prefix class, 0 being the default table. A null
// pointer counts as no table, so insn_attr_tables_fill must run before these arrays are used.
const insn_attr_t* escape_attr_tables[INAT_ESCAPES][INAT_CLASSES];
const insn_attr_t* group_attr_tables[INAT_GROUPS][INAT_CLASSES];
const insn_attr_t* vex_attr_tables[INAT_VEX_MAPS][INAT_CLASSES];

insn_attr_t opcode_attr_primary(uint8_t opcode) { return primary_attr_table[opcode]; }

int opcode_attr_last_prefix_class(uint8_t prefix)
{
    uint32_t cls = inat_prefix_class(primary_attr_table[prefix]);
    return cls >= INAT_PFX_OPNDSZ && cls <= INAT_PFX_REPNE ? int(cls) : 0;
}

insn_attr_t opcode_attr_escape(uint8_t opcode, int last_class, insn_attr_t previous)
{
    int esc = inat_escape_id(previous);
    const insn_attr_t* table = escape_attr_tables[esc][0];
    if (!table)
        return 0;
    insn_attr_t attr = table[opcode];
    if ((attr & INAT_VARIANT) && last_class > 0 && last_class < INAT_CLASSES) {
        table = escape_attr_tables[esc][last_class];
        attr = table ? table[opcode] : 0;
    }
    return attr;
}

insn_attr_t opcode_attr_group(uint8_t modrm, int last_class, insn_attr_t opcode_attr)
{
    int grp = inat_group_id(opcode_attr);
    insn_attr_t base = opcode_attr & ~INAT_GRP_MASK;
    const insn_attr_t* table = group_attr_tables[grp][0];
    if (!table)
        return base;
    int reg = (modrm >> 3) & 7;
    insn_attr_t entry = table[reg];
    if ((entry & INAT_VARIANT) && last_class > 0 && last_class < INAT_CLASSES) {
        table = group_attr_tables[grp][last_class];
        if (!table)
            return base;
        entry = table[reg];
    }
    return base | entry;
}

insn_attr_t opcode_attr_vex_map(uint8_t opcode, uint8_t map, uint8_t pp)
{
    if (map >= INAT_VEX_MAPS || pp >= INAT_CLASSES)
        return 0;
    const insn_attr_t* table = vex_attr_tables[map][0];
    if (!table)
        return 0;
    if (inat_group_id(table[opcode]) != 0 || pp == 0)
        return table[opcode];
    table = vex_attr_tables[map][pp];
    return table ? table[opcode] : 0;
}
