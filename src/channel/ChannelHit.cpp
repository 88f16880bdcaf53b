/*
 * Resets a hit, stores its agent text and builds its "host" element.
 */
#include "channel/ChannelHit.h"

#include <cstring>

#include "core/FixedString.h"
#include "core/TextUtil.h"
#include "formats/XmlNode.h"

void ChannelHit::init() { *this = ChannelHit(); }

void ChannelHit::setAgent(const char* text)
{
    copyText(agent, text);
}

std::unique_ptr<XmlNode> ChannelHit::makeElement(uint32_t now) const
{
    char ip[32];
    host.toText(ip, sizeof ip);
    // The agent text comes from the network; escaped like every attribute value.
    char plainAgent[agentCapacity];
    // The last byte of the copy is forced to zero, so at most 15 characters are read even if agent
    // has no terminator.
    std::memcpy(plainAgent, agent, sizeof plainAgent);
    plainAgent[agentCapacity - 1] = 0;
    FixedString agentValue = xmlAttributeValue(plainAgent);
    // Unsigned subtraction survives a clock wrap: time 4294967290 and now 4 give 10.
    uint32_t age = now - time;
    return std::unique_ptr<XmlNode>(new XmlNode(
        "host ip=\"%s\" hops=\"%d\" listeners=\"%d\" uptime=\"%d\" skips=\"%d\" push=\"%d\" busy=\"%d\" "
        "stable=\"%d\" agent=\"%s\" update=\"%d\" ",
        ip, int32_t(hops), listeners, int32_t(uptime), int32_t(skips), firewalled ? 1 : 0, busy ? 1 : 0,
        stable ? 1 : 0, agentValue.text(), int32_t(age)));
}
