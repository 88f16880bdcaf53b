#pragma once
// The hosts known to carry one channel, with the channel as they announced it.
// A HitList does no locking of its own: it lives in the HitListTable, whose
// lock guards every operation on it.

#include <array>
#include <cstdint>
#include <memory>

#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"

class XmlNode;

class HitList {
public:
    static constexpr int maxHits = 200;

    HitList() { clear(); }

    // Empties the description and every slot; index stays.
    void clear();
    bool isInUse() const { return info.id.isNonZero(); }

    // Stores the hit (its time set to now) in the slot of the same host, else in
    // the first empty slot; null when 200 other hosts are already known.
    ChannelHit* storeHit(const ChannelHit& hit, uint32_t now);
    void dropHost(const HostAddr& host);
    // Empties slots older than maxAge seconds; gives the number left.
    int32_t expireHits(uint32_t maxAge, uint32_t now);

    // Over the slots in use, in one pass (status pages add them up over all lists).
    struct Counts {
        int32_t hits = 0, listeners = 0, busy = 0, stable = 0, firewalled = 0;
    };
    Counts counts() const;
    int32_t countHits() const { return counts().hits; }
    int32_t countListeners() const { return counts().listeners; }
    int32_t countBusy() const { return counts().busy; }
    int32_t countStable() const { return counts().stable; }
    int32_t countFirewalled() const { return counts().firewalled; }
    uint32_t closestHops() const;   // 10000 without hits
    uint32_t furthestHops() const;  // 0 without hits
    uint32_t newestHitTime() const; // 0 without hits
    bool isAvailable() const
    {
        Counts c = counts();
        return c.hits - c.busy > 0;
    }

    // The best host to relay from, as a copy; an empty hit when none qualifies.
    // The host that has carried the channel longest wins; one that needs a push
    // only when pushes are allowed or it is on a local network, it is within
    // maxPushHops and no further away than the hosts already preferred.
    ChannelHit chooseHit(bool allowPush, uint32_t maxPushHops) const;

    // The "hits" element with one "host" child per slot in use; the caller owns it.
    std::unique_ptr<XmlNode> makeElement(uint32_t now) const;
    // The list as the status report shows it: the channel element of info with the
    // "hits" element and the track element as children.
    std::unique_ptr<XmlNode> makeReportElement(uint32_t now) const;

    ChannelInfo info;  // all-zero identifier: the list is free
    std::array<ChannelHit, maxHits> hits;
    uint32_t lastStoredTime = 0;
    int32_t index = 0;  // position in the table, set once
    uint8_t used = 0;   // a relay of this channel runs here
};
