/*
 * Keeps the known hosts of one channel in a fixed array of slots, where an empty slot may lie
 * anywhere between used ones. Storing, dropping and expiring change slots in place, and every
 * count or search therefore walks the whole array and skips the empty ones. Choosing a host and
 * building XML only read the slots.
 */
#include "channel/HitList.h"

#include "formats/XmlNode.h"

namespace {
constexpr uint32_t noHitsClosest = 10000;
}  // namespace

void HitList::clear()
{
    info.init();
    for (ChannelHit& hit : hits) hit.init();
    lastStoredTime = 0;
    used = 0;
}

ChannelHit* HitList::storeHit(const ChannelHit& hit, uint32_t now)
{
    lastStoredTime = now;

    ChannelHit* slot = nullptr;
    // The whole array is searched for the host before an empty slot is considered. Dropped and
    // expired hits leave gaps, so taking the first gap straight away could list one host twice.
    for (ChannelHit& h : hits) {
        if (!h.isEmpty() && h.host == hit.host) {
            slot = &h;
            break;
        }
    }
    if (!slot) {
        for (ChannelHit& h : hits) {
            if (h.isEmpty()) {
                slot = &h;
                break;
            }
        }
    }
    if (!slot) return nullptr;
    *slot = hit;
    slot->time = now;
    return slot;
}

void HitList::dropHost(const HostAddr& host)
{
    for (ChannelHit& h : hits)
        if (!h.isEmpty() && h.host == host) h.init();
}

int32_t HitList::expireHits(uint32_t maxAge, uint32_t now)
{
    int32_t live = 0;
    for (ChannelHit& h : hits) {
        if (h.isEmpty()) continue;
        // A hit exactly maxAge old stays: with maxAge 180 and now 1000, a time of 820 is kept and
        // 819 is emptied.
        if (now - h.time > maxAge)
            h.init();
        else
            ++live;
    }
    return live;
}

HitList::Counts HitList::counts() const
{
    Counts c;
    for (const ChannelHit& h : hits) {
        if (h.isEmpty()) continue;
        ++c.hits;
        c.listeners += h.listeners;
        c.busy += h.busy ? 1 : 0;
        c.stable += h.stable ? 1 : 0;
        c.firewalled += h.firewalled ? 1 : 0;
    }
    return c;
}

uint32_t HitList::closestHops() const
{
    uint32_t best = noHitsClosest;
    for (const ChannelHit& h : hits)
        if (!h.isEmpty() && h.hops < best) best = h.hops;
    return best;
}

uint32_t HitList::furthestHops() const
{
    uint32_t worst = 0;
    for (const ChannelHit& h : hits)
        if (!h.isEmpty() && h.hops > worst) worst = h.hops;
    return worst;
}

uint32_t HitList::newestHitTime() const
{
    uint32_t newest = 0;
    for (const ChannelHit& h : hits)
        if (!h.isEmpty() && h.time > newest) newest = h.time;
    return newest;
}

// One pass in which each accepted hit raises the uptime to beat and sets the hop limit for later
// firewalled hits. With pushes allowed up to 8 hops, take firewalled A (uptime 50, hops 3),
// firewalled B (80, 5) and open C (60, 9): A is taken, B fails because 5 exceeds 3, and C wins
// because hops do not matter for open hosts.
ChannelHit HitList::chooseHit(bool allowPush, uint32_t maxPushHops) const
{
    ChannelHit best;
    uint32_t bestUptime = 0;
    uint32_t bestHops = 100;
    for (const ChannelHit& h : hits) {
        // Equal uptime does not skip, so among equals the later slot wins.
        if (h.isEmpty() || h.busy || h.uptime < bestUptime) continue;
        if (h.firewalled) {
            if (!allowPush && !h.host.isLocalTraffic()) continue;
            if (h.hops > maxPushHops || h.hops > bestHops) continue;
        }
        best = h;
        bestUptime = h.uptime;
        bestHops = h.hops;
    }
    return best;
}

std::unique_ptr<XmlNode> HitList::makeElement(uint32_t now) const
{
    Counts c = counts();
    // The newest attribute is an age, not a time: now 1000 and a latest hit at 940 give 60.
    std::unique_ptr<XmlNode> element(new XmlNode(
        "hits listeners=\"%d\" hosts=\"%d\" busy=\"%d\" stable=\"%d\" firewalled=\"%d\" closest=\"%d\" "
        "furthest=\"%d\" newest=\"%d\"",
        c.listeners, c.hits, c.busy, c.stable, c.firewalled, int32_t(closestHops()),
        int32_t(furthestHops()), int32_t(now - newestHitTime())));
    for (const ChannelHit& h : hits)
        if (!h.isEmpty()) element->addChild(h.makeElement(now));
    return element;
}

std::unique_ptr<XmlNode> HitList::makeReportElement(uint32_t now) const
{
    std::unique_ptr<XmlNode> element = info.makeChannelElement(0);
    element->addChild(makeElement(now));
    element->addChild(info.makeTrackElement());
    return element;
}
