// Reads arbitrary bytes as HTTP messages (status line, headers, Basic credentials)
// and as an argument string. Nothing may crash, overrun or loop forever.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "formats/HttpStream.h"
#include "formats/QueryArgs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    // No services or front end are installed, so a logged line is only formatted.
    logSwitches().set(LogSwitches::errorsBit, true);

    std::vector<uint8_t> bytes(data, data + size);
    BufferStream in(bytes.data(), int32_t(bytes.size()));
    HttpStream http(&in);
    while (!http.eof()) {
        try {
            http.expectStatus(200);
        } catch (const StreamException&) {
        }
        while (http.readHeader()) {
            if (http.lineHasHeader("Authorization")) {
                char user[64] = "";
                char password[8] = "";
                http.getBasicAuth(user, password);
            }
            http.headerInt();
            http.headerValue();
            http.lineStartsWith("GET /");
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    char name[16];
    char value[8];
    for (const char* p = text.c_str(); (p = nextQueryArg(p, name, value));) {
        queryArgBool(value);
        queryArgInt(value);
    }
    return 0;
}
