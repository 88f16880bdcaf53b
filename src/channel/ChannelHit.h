#pragma once
// One host known to carry a channel, as a hit packet announced it.

#include <cstdint>
#include <memory>

#include "core/HostAddr.h"
#include "core/UniqueId.h"

class XmlNode;

struct ChannelHit {
    static constexpr int agentCapacity = 16;

    // Every member zero or empty.
    void init();
    bool isEmpty() const { return host.ip == 0; }
    void setAgent(const char* text);  // first 15 characters

    // A "host" element, its age measured at now; the caller owns it.
    std::unique_ptr<XmlNode> makeElement(uint32_t now) const;

    HostAddr host;  // address 0 marks an empty slot
    int32_t listeners = 0;
    uint8_t firewalled = 0;  // must be asked to connect back (a push); "push" in XML
    uint8_t busy = 0;        // no free capacity
    uint8_t stable = 0;
    uint32_t index = 0;  // sent in a push request and returned in the host's GIV reply
    uint32_t hops = 0;
    uint32_t skips = 0;
    uint32_t time = 0;    // when the hit was last stored
    uint32_t uptime = 0;  // channel uptime the host reported
    char agent[agentCapacity] = {};
    int32_t preview = 0;      // the announcing host's preview limit
    UniqueId hitPacketId;     // the hit packet that carried it; push requests route back along it
};
