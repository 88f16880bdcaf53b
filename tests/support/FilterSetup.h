#pragma once
// Setting up address filters in tests: the table is only ever replaced whole.

#include <cstdint>
#include <initializer_list>

#include "settings/AddressFilterTable.h"

struct FilterRow {
    uint32_t ip;
    uint32_t flags;
};

// Exactly these filters, in this order.
inline void setFilters(AddressFilterTable& table, std::initializer_list<FilterRow> rows)
{
    AddressFilterList list;
    for (const FilterRow& row : rows) list.slots[size_t(list.count++)].set(row.ip, row.flags);
    table.replace(list);
}

// One more filter after the counted ones.
inline void addFilter(AddressFilterTable& table, uint32_t ip, uint32_t flags)
{
    AddressFilterList list = table.snapshot();
    list.slots[size_t(list.count++)].set(ip, flags);
    table.replace(list);
}

// Slot `index` (counted or not) set to this filter, the count unchanged.
inline void setFilterSlot(AddressFilterTable& table, int32_t index, uint32_t ip, uint32_t flags)
{
    AddressFilterList list = table.snapshot();
    list.slots[size_t(index)].set(ip, flags);
    table.replace(list);
}
