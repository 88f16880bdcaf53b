// Reads arbitrary bytes as an admin query: the settings form, pair by pair, and
// the query helpers every admin command uses on its arguments.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "admin/AdminCommands.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "node/Node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The form only writes settings (the filter table it rebuilds from empty),
    // so one node, whose slots are large, serves every input. It is never
    // started: no thread runs and nothing listens.
    static Node* node = new Node(fuzz::services(), fuzz::host());
    if (size > 1 << 16) return 0;
    std::string query(reinterpret_cast<const char*>(data), size);  // the query ends at its first NUL

    applySettingsForm(node->context(), query.c_str());
    logSwitches().mask = 0;  // the form sets the log mask; keep formatting out of the next input

    // Every pair is split; the lookups that scan the whole query run for the
    // first few pairs only, or a long query would cost the square of its length.
    char name[16];
    char value[8];
    int pairs = 0;
    for (const char* p = query.c_str(); (p = nextQueryArg(p, name, value)); ++pairs) {
        queryArgBool(value);
        queryArgInt(value);
        if (pairs >= 4) continue;
        getQueryArg(query.c_str(), name);
        hasQueryText(query.c_str(), name);
        cmpQueryArg(query.c_str(), name, value);
    }
    return 0;
}
