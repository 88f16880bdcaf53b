// Reads arbitrary bytes as the settings file. The reader insists on a path, so
// each input is written to one private temporary file first. The channels the
// file lists are only collected, never started; addresses are numeric only
// (see FuzzSupport.cpp).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "FuzzSupport.h"
#include "core/FixedString.h"
#include "core/Log.h"
#include "settings/ChannelSettings.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/Settings.h"

namespace {

class TempFile {
public:
    TempFile()
    {
        // Memory-backed when the system has it: a disk file's truncate and close cost more than the parse.
        const char* dir = std::getenv("TMPDIR");
        if (!dir || !*dir) dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/velmoray-fuzz-settings-XXXXXX";
        fd = ::mkstemp(path.data());
        if (fd < 0) abort();
    }
    ~TempFile()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    void fill(const uint8_t* data, size_t size)
    {
        if (::pwrite(fd, data, size, 0) != ssize_t(size)) abort();
        if (size < length && ::ftruncate(fd, off_t(size)) != 0) abort();
        length = size;
    }
    size_t length = 0;
    std::string path;
    int fd;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempFile* file = [] {
        fuzz::services();
        logSwitches().mask = LogSwitches::debugBit | LogSwitches::errorsBit;
        return new TempFile;
    }();
    // One set of node settings and one of channel settings serve the whole run
    // (making them applies every default, a tenth of a run). The reader only
    // assigns settings and resets the filters and log mask itself; the host
    // cache is all that would carry over, so it is emptied for each input.
    static NodeSettings* servents = new NodeSettings(fuzz::services());
    static NodeState* state = new NodeState(fuzz::services(), *servents);
    static ChannelSettings* channels = new ChannelSettings(fuzz::services());
    if (size > 1 << 16) return 0;

    file->fill(data, size);
    state->hostCache.clear();
    SavedChannels restore;
    loadSettings(file->path.c_str(), *servents, *channels, state->hostCache, restore);
    if (restore.count < 0 || restore.count > SavedChannels::capacity) abort();
    for (int32_t i = 0; i < restore.count; ++i) {
        const SavedChannel& saved = restore.list[size_t(i)];
        if (strnlen(saved.sourceURL.text(), FixedString::capacity + 1) > FixedString::capacity) abort();
    }
    return 0;
}
