// Reads arbitrary bytes as a connection carrying HTTP messages (status line,
// headers, Basic credentials). Nothing may crash, overrun or loop forever.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "formats/HttpStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::services();
    // No front end is installed, so a logged line is only formatted.
    logSwitches().set(LogSwitches::errorsBit, true);

    // The input ends as a connection does: the next read past it fails.
    fuzz::ClosingInput in(data, size);
    HttpStream http(&in);
    try {
        while (!in.eof()) {
            try {
                http.expectStatus(200);
            } catch (const SockException&) {
                throw;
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
    } catch (const SockException&) {
    } catch (const HTTPException& refusal) {
        // A header block past its limits is refused (431), as the node answers it.
        if (refusal.status != 431) abort();
    }
    return 0;
}
