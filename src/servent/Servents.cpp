#include "servent/Servents.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<ServentTable*> currentTable{nullptr};
}  // namespace

ServentTable& servents()
{
    ServentTable* table = currentTable.load(std::memory_order_acquire);
    if (!table) std::abort();  // a programming error: no connection exists before the table
    return *table;
}

bool hasServents() { return currentTable.load(std::memory_order_acquire) != nullptr; }
void installServents(ServentTable* table) { currentTable.store(table, std::memory_order_release); }
