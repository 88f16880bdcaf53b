// Reads arbitrary bytes as the headers a broadcast arrives with. The first
// byte's bit 1 turns the log lines on; its bit 0 picks the side: an encoder connecting in (its ICY, Icecast and audiocast
// headers, with the password), or the answer of a server this node fetches a
// URL source from (status, headers, then a redirect, a playlist or the stream
// itself, read as the URL source does).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelSource.h"
#include "channel/SourceHeader.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "formats/HttpStream.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Sleeps a URL source may take before its thread is told to stop: each failed
// attempt pauses once, so this bounds the entries of a playlist tried in turn.
constexpr int sleepBudget = 4;

void encoderHeaders(const uint8_t* data, size_t size)
{
    fuzz::ClosingInput in(data, size);
    HttpStream http(&in);
    ChannelInfo info;
    char password[64] = "";
    try {
        while (http.readHeader()) readSourceHeader(http, info, password, sizeof password);
    } catch (const SockException&) {
    } catch (const HTTPException& refusal) {
        // A header block past its limits is refused (431), as the intake answers it.
        if (refusal.status != 431) abort();
    }
    if (strnlen(password, sizeof password) >= sizeof password) abort();
}

void urlSource(ChannelManager& channels, const uint8_t* data, size_t size)
{
    ChannelInfo info;
    Channel* ch = channels.newChannel(info);
    if (!ch) abort();  // every input leaves the slots free
    ch->thread.active = true;
    ch->listeners = 1;  // readers that wait for a listener start at once

    fuzz::Services& services = fuzz::services();
    int sockets = 0;
    services.socketHook = [&]() -> std::unique_ptr<Socket> {
        // Only the first fetch reaches the input; the entries of a playlist find no socket.
        if (sockets++ > 0) return nullptr;
        return std::make_unique<fuzz::InputSocket>(data, size);
    };
    int sleeps = 0;
    services.sleepHook = [&] {
        if (++sleeps >= sleepBudget) ch->thread.active = false;
    };

    ChannelSource(*ch).fetch("http://127.0.0.1:8000/live");

    services.socketHook = nullptr;
    services.sleepHook = nullptr;
    ch->thread.active = false;
    ch->listeners = 0;
    ch->reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The managers the URL source asks are built once (the channel slots are
    // large); each input takes a slot and gives it back reset.
    static ChannelManager* channels = [] {
        auto* sm = new NodeSettings(fuzz::services());
        sm->relayBroadcast = 0;  // no announcements to a network that is not there
        return new ChannelManager(fuzz::services(), *sm, *new NodeState(fuzz::services(), *sm), fuzz::host());
    }();
    if (size < 1 || size > 1 << 16) return 0;
    logSwitches().mask = (data[0] & 2) ? LogSwitches::debugBit | LogSwitches::errorsBit | LogSwitches::networkBit |
                                             LogSwitches::channelBit
                                       : 0;
    if (data[0] & 1)
        urlSource(*channels, data + 1, size - 1);
    else
        encoderHeaders(data + 1, size - 1);
    return 0;
}
