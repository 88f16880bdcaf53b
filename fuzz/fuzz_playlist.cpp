// Reads arbitrary bytes as the playlist a fetched source turned out to be. The
// first byte picks PLS, M3U or ASX; the rest arrives as over a connection. The
// entries read are written out again, as they would be for a player.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "channel/Playlist.h"
#include "core/BufferStream.h"
#include "core/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        fuzz::services();
        logSwitches().mask = LogSwitches::debugBit | LogSwitches::errorsBit;
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    fuzz::ClosingInput connection(data + 1, size - 1);
    fuzz::UntilClosed in(connection);
    // A playlist of the source capacity is 2,000 texts: one per kind for the
    // whole run, emptied for each input (entries past count are never read).
    static Playlist* lists[3] = {new Playlist(Playlist::PLS, Playlist::sourceCapacity),
                                 new Playlist(Playlist::M3U, Playlist::sourceCapacity),
                                 new Playlist(Playlist::ASX, Playlist::sourceCapacity)};
    Playlist& list = *lists[data[0] % 3];
    list.count = 0;
    list.read(in);
    if (list.count < 0 || list.count > list.capacity) abort();
    for (int32_t i = 0; i < list.count; ++i)
        if (strnlen(list.urls[size_t(i)].text(), FixedString::capacity + 1) > FixedString::capacity) abort();

    // Written back in the kind it was read, into a buffer that drops what does not fit.
    static std::vector<uint8_t> out(1 << 16);
    BufferStream sink(out.data(), int32_t(out.size()));
    list.write(sink);
    return 0;
}
