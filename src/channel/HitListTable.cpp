/*
 * Finds, creates, fills and removes the hit lists of all channels in one fixed array. Public
 * methods take the lock and then use the Locked helpers, which expect it to be held already.
 * Methods that add or remove lists remember them in local variables and tell the front end once
 * the locked block has ended. Summed counts are cached, and the paths that may change a list mark
 * them stale first.
 */
#include "channel/HitListTable.h"

#include "core/AppHost.h"
#include "core/SystemServices.h"

namespace {

// The front end hears of changes after the table's lock is released; the lists
// never move, so the pointers stay valid.
void announceAdded(AppHost* host, HitList* list)
{
    if (list && host) host->onHitListAdded(list);
}

// By the time of this call the lists have been cleared, so the front end gets the pointer and
// index of a list whose former description is gone.
template <size_t N>
void announceRemoved(AppHost* host, const std::array<HitList*, N>& removed, int32_t count)
{
    if (!host) return;
    for (int32_t i = 0; i < count; ++i) host->onHitListRemoved(removed[size_t(i)]);
}

}  // namespace

HitListTable::HitListTable()
{
    for (int32_t i = 0; i < size; ++i) {
        lists[size_t(i)].clear();
        lists[size_t(i)].index = i;
    }
}

const HitList* HitListTable::findLocked(const UniqueId& id) const
{
    // Free lists carry the all-zero identifier, so without this test a zero id would match the
    // first free one.
    if (!id.isNonZero()) return nullptr;
    for (const HitList& list : lists)
        if (list.info.id == id) return &list;
    return nullptr;
}

HitList* HitListTable::findLocked(const UniqueId& id)
{
    totalsValid = false;  // the caller may change the list it gets
    // The cast to const selects the other overload; without it this function would call itself
    // forever. Const callers use that overload directly and so leave the cached totals valid.
    return const_cast<HitList*>(static_cast<const HitListTable*>(this)->findLocked(id));
}

HitList* HitListTable::newLocked(const ChannelInfo& info)
{
    totalsValid = false;
    if (!info.id.isNonZero()) return nullptr;
    for (HitList& list : lists) {
        if (!list.isInUse()) {
            // Copying a description with a non-zero identifier is what puts the list in use. Its
            // slots are already empty, since lists are cleared at construction and on removal.
            list.info = info;
            return &list;
        }
    }
    return nullptr;
}

bool HitListTable::hitListById(const UniqueId& id, ChannelInfo* info) const
{
    std::lock_guard<std::mutex> guard(lock);
    const HitList* list = findLocked(id);
    if (list && info) *info = list->info;
    return list != nullptr;
}

bool HitListTable::hitListFor(const ChannelInfo& query, ChannelInfo* info) const
{
    std::lock_guard<std::mutex> guard(lock);
    for (const HitList& list : lists) {
        if (list.isInUse() && list.info.match(query)) {
            if (info) *info = list.info;
            return true;
        }
    }
    return false;
}

bool HitListTable::newHitList(const ChannelInfo& info)
{
    HitList* added;
    {
        std::lock_guard<std::mutex> guard(lock);
        added = newLocked(info);
    }
    announceAdded(host, added);
    return added != nullptr;
}

void HitListTable::attach(SystemServices& clock, AppHost& frontEnd)
{
    sys = &clock;
    host = &frontEnd;
}

bool HitListTable::storeHit(const ChannelInfo& info, const ChannelHit& hit, ChannelHit* stored)
{
    const uint32_t now = sys ? sys->getTime() : 0;
    HitList* added = nullptr;
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        HitList* list = findLocked(info.id);
        // The pointer added is set only for a list created here, so a further hit for a known
        // channel is not announced as a new list.
        if (!list) list = added = newLocked(info);
        if (list) {
            // The description is updated before the hit is stored, so it takes effect even when
            // all slots are taken and the hit is dropped.
            list->info.update(info);
            ChannelHit* slot = list->storeHit(hit, now);
            if (slot && stored) *stored = *slot;
            kept = slot != nullptr;
        }
    }
    announceAdded(host, added);
    return kept;
}

HitList::Counts HitListTable::totalCounts() const
{
    std::lock_guard<std::mutex> guard(lock);
    // Only the first call after a change walks the lists; later calls return the stored sums. The
    // lock is needed even then, because this const method writes the mutable cache.
    if (!totalsValid) {
        totals = HitList::Counts();
        for (const HitList& list : lists) {
            if (!list.isInUse()) continue;
            HitList::Counts c = list.counts();
            totals.hits += c.hits;
            totals.listeners += c.listeners;
            totals.busy += c.busy;
            totals.stable += c.stable;
            totals.firewalled += c.firewalled;
        }
        totalsValid = true;
    }
    return totals;
}

int32_t HitListTable::countHitLists() const
{
    std::lock_guard<std::mutex> guard(lock);
    int32_t n = 0;
    for (const HitList& list : lists) n += list.isInUse() ? 1 : 0;
    return n;
}

void HitListTable::markHitListUsed(const UniqueId& id, bool used)
{
    std::lock_guard<std::mutex> guard(lock);
    if (HitList* list = findLocked(id)) list->used = used ? 1 : 0;
}

void HitListTable::clearHitLists()
{
    std::array<HitList*, size> removed;
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        totalsValid = false;
        for (HitList& list : lists) {
            // Lists marked as used keep both description and hits. Free lists are cleared again
            // too, but only those in use are reported as removed.
            if (list.used) continue;
            if (list.isInUse()) removed[size_t(count++)] = &list;
            list.clear();
        }
    }
    announceRemoved(host, removed, count);
}

int32_t HitListTable::expireHits(uint32_t maxAge, uint32_t now)
{
    std::array<HitList*, size> removed;
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        totalsValid = false;
        for (HitList& list : lists) {
            if (!list.isInUse()) continue;
            // Lists with at least one live hit stay. Each list is visited once, so count cannot
            // pass the size of removed.
            if (list.expireHits(maxAge, now) == 0) {
                removed[size_t(count++)] = &list;
                list.clear();
            }
        }
    }
    announceRemoved(host, removed, count);
    return count;
}

ChannelHit HitListTable::chooseHit(const UniqueId& id, bool allowPush, uint32_t maxPushHops) const
{
    std::lock_guard<std::mutex> guard(lock);
    const HitList* list = findLocked(id);
    return list ? list->chooseHit(allowPush, maxPushHops) : ChannelHit();
}

// A list that loses its last host here stays in use with no hits until expireHits removes it or
// clearHitLists clears it.
void HitListTable::dropHost(const UniqueId& id, const HostAddr& host)
{
    std::lock_guard<std::mutex> guard(lock);
    if (HitList* list = findLocked(id)) list->dropHost(host);
}
