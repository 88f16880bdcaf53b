/*
 * Fills a node with known contents for tests of the status reports, and catches and splits what a
 * report writes. A test creates a StatusTestBed, calls fill() once, lets the report write into a
 * StringStream and hands the collected text to Response. The contents go in through the node's own
 * calls, such as newChannel() and storeHit(), and the fake clock is moved on last, so that ages in
 * a report are known numbers.
 */
#pragma once
// A node whose tables hold what the status reports must carry through
// intact: relayed channels with markup, Shift_JIS and URL-escaped texts, a hit
// list with hosts, host-cache entries with and without a network, counters.

#include <memory>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/StatCounters.h"
#include "core/Stream.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/TitleUpdate.h"
#include "support/ServentTestBed.h"

class StringStream : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    // Appends by length, so zero bytes are kept as well.
    void write(const void* src, int32_t n) override { text.append(static_cast<const char*>(src), size_t(n)); }
    std::string text;
};

// The response split at its empty line.
struct Response {
    // The head keeps its closing empty line, hence the 4 added for "\r\n\r\n". Without an empty
    // line the whole text counts as head and the body is empty.
    explicit Response(const std::string& whole)
    {
        size_t at = whole.find("\r\n\r\n");
        head = whole.substr(0, at == std::string::npos ? whole.size() : at + 4);
        body = at == std::string::npos ? "" : whole.substr(at + 4);
    }
    std::string head, body;
};

class StatusTestBed {
public:
    StatusTestBed() : bed(std::make_unique<NoThreadServices>()) {}
    ~StatusTestBed()
    {
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) bed.channels.channel(i).reset();
    }

    // Only idByte tells the IDs apart, so two calls with the same byte describe the same channel.
    static ChannelInfo describe(const char* name, uint8_t idByte)
    {
        ChannelInfo info;
        info.name.set(name);
        info.id.id[0] = idByte;
        info.id.id[15] = 3;
        info.bitrate = 96;
        info.contentType = ContentType::MP3;
        return info;
    }

    void fill()
    {
        // With the 30 added at the end of fill(), the uptime comes to 105.
        bed.state.startTime = bed.fake().getTime() - 75;
        ChannelInfo first = describe("\xE6\x97\xA5\xE6\x9C\xAC FM & \"Q\" <b> back\\slash", 0x30);
        first.genre.set("J-Pop");
        first.desc.set("</channel><x a=\"1\">");
        first.contentType = ContentType::OGG;
        Channel* a = bed.channels.newChannel(first);
        a->listeners = 3;
        a->relays = 2;
        a->setStatus(ChannelStatus::RECEIVE);

        ChannelInfo second = describe("\x93\xFA\x96\x7B radio", 0x31);  // Shift_JIS bytes
        Channel* b = bed.channels.newChannel(second);
        // Has to come before the title update, which passes over channels that are not
        // broadcasting.
        b->setStatus(ChannelStatus::BROADCAST);
        TitleUpdate update;  // reaches broadcast MP3 channels; stores its title URL-escaped
        if (parseTitleUpdate("/admin.cgi?pass=pw&song=Two%20Words&url=http%3A%2F%2Fc.example%2F", "pw", update))
            applyTitleUpdate(bed.channels, update);

        ChannelHit hit;
        hit.init();
        hit.host = HostAddr(0x0A000001u, 7144);
        hit.hops = 2;
        hit.listeners = 4;
        hit.busy = 1;
        hit.setAgent("Agent\"<&\\x");
        bed.channels.hitLists().storeHit(first, hit);
        ChannelInfo elsewhere = describe("found \"elsewhere\"", 0x40);
        // The same hit is stored again for a channel that is not relayed here; its listeners and
        // agent carry over from above.
        hit.host = HostAddr(0x0A000002u, 7145);
        hit.hops = 5;
        hit.busy = 0;
        hit.firewalled = 1;
        bed.channels.hitLists().storeHit(elsewhere, hit);

        UniqueId network;
        network.fromText("000102030405060708090A0B0C0D0E0F");
        bed.state.hostCache.rememberHost(HostAddr(0x01020304u, 7144), hostServent, 500, UniqueId());
        bed.state.hostCache.rememberHost(HostAddr(0x01020305u, 7150), hostChannel, 600, network);

        StatCounters& stats = bed.fake().stats();
        stats.add(StatCounters::queryIn, 5);
        stats.add(StatCounters::hops1 + 2, 7);
        stats.add(StatCounters::bytesOut, 123456);
        bed.fake().advance(30);
    }

    ServentTestBed bed;
};
