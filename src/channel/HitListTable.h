#pragma once
// The fixed table of 200 hit lists, one per channel that other hosts announce.
// One lock of its own guards the whole table; it is held only for the length of
// one operation, and the front end is told about added and removed lists after
// it has been released, so no path holds it together with another lock.
//
// Operations hand out copies, not pointers into the table, so no reader ever
// sees a slot half written. The visitors below run their function under the
// lock: it must only read or change the list in memory (building XML is fine)
// and must not log, take another lock or call back into the table.

#include <array>
#include <cstdint>
#include <mutex>

#include "channel/HitList.h"

class AppHost;
class SystemServices;

class HitListTable {
public:
    static constexpr int32_t size = 200;

    HitListTable();
    HitListTable(const HitListTable&) = delete;
    HitListTable& operator=(const HitListTable&) = delete;

    // The clock that stamps and ages hits, and the front end told of added and
    // removed lists; set once, before the table is used.
    void attach(SystemServices& clock, AppHost& frontEnd);

    // Whether a list with this identifier exists; its description is copied to info.
    bool hitListById(const UniqueId& id, ChannelInfo* info = nullptr) const;
    // The first list in table order whose description satisfies the query.
    bool hitListFor(const ChannelInfo& query, ChannelInfo* info = nullptr) const;
    // A new list holding a copy of the description; false when all 200 are in use
    // or the description has no identifier (an all-zero identifier marks a free list).
    bool newHitList(const ChannelInfo& info);
    // Finds or creates the list of the announced channel, takes over the announced
    // values and stores the hit; false (hit dropped) when the table or the list is
    // full or the description has no identifier. The stored hit is copied to stored.
    bool storeHit(const ChannelInfo& info, const ChannelHit& hit, ChannelHit* stored = nullptr);

    int32_t countHitLists() const;
    void markHitListUsed(const UniqueId& id, bool used);
    // Clears every list that no relay uses (a new search starts).
    void clearHitLists();
    // Ages every list; a list left without live hits is removed even while used.
    // Gives the number of lists removed.
    int32_t expireHits(uint32_t maxAge, uint32_t now);

    // chooseHit of the list with this identifier; an empty hit when there is none.
    ChannelHit chooseHit(const UniqueId& id, bool allowPush, uint32_t maxPushHops) const;
    void dropHost(const UniqueId& id, const HostAddr& host);

    // The counts of every list in use added up. Kept between changes, because the
    // index page asks on every request and walking 40,000 hosts under the lock
    // would make those requests queue behind each other.
    HitList::Counts totalCounts() const;

    // Runs fn(HitList&) on the list with this identifier under the lock; false when none.
    template <typename Fn>
    bool withHitList(const UniqueId& id, Fn&& fn)
    {
        std::lock_guard<std::mutex> guard(lock);
        HitList* list = findLocked(id);
        if (!list) return false;
        fn(*list);
        return true;
    }
    template <typename Fn>
    bool withHitList(const UniqueId& id, Fn&& fn) const
    {
        std::lock_guard<std::mutex> guard(lock);
        const HitList* list = findLocked(id);
        if (!list) return false;
        fn(*list);
        return true;
    }
    // Runs fn(const HitList&) on every list in use, in table order, under the lock.
    template <typename Fn>
    void forEachHitList(Fn&& fn) const
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const HitList& list : lists)
            if (list.isInUse()) fn(list);
    }

private:
    HitList* findLocked(const UniqueId& id);
    const HitList* findLocked(const UniqueId& id) const;
    HitList* newLocked(const ChannelInfo& info);

    std::array<HitList, size> lists;
    mutable std::mutex lock;
    SystemServices* sys = nullptr;
    AppHost* host = nullptr;
    // Every change reaches the lists through findLocked, newLocked or a walk of
    // its own, each of which clears this under the lock.
    mutable HitList::Counts totals;
    mutable bool totalsValid = false;
};
