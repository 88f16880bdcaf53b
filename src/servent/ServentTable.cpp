/*
 * Holds the node's connection slots in one array, hands free ones out, and counts and searches
 * them. A slot is free while its type is NONE; a claim changes that to ALLOCATED under the table
 * lock, so two threads cannot take the same one. Searches by host and the peer list take the same
 * lock because they read network IDs, while the counts go through the slots without it. Streams
 * that hold a record instead of a slot are added to the stream and address counts, and take the
 * row numbers after the last slot.
 */
#include "servent/ServentTable.h"

#include "servent/NodeContext.h"
#include "servent/StreamRecord.h"
#include "settings/NodeSettings.h"
#include "settings/Settings.h"

ServentTable::ServentTable(int32_t slots) { resize(slots); }

void ServentTable::attach(NodeContext& node)
{
    // Kept as well as passed on, so that a later resize can attach the new slots too.
    owner = &node;
    for (Servent& s : all()) s.attach(node);
}

void ServentTable::resize(int32_t count)
{
    // Clamps to 1 to maxSlots: 0 gives 1 slot, 5000 gives 4096.
    count = count < 1 ? 1 : count > maxSlots ? maxSlots : count;
    // An unchanged size keeps the existing array, so pointers to its slots stay valid. The first
    // call has no array yet and goes on to make one.
    if (slots && count == slotTotal) return;
    slots = std::make_unique<Servent[]>(size_t(count));
    slotTotal = count;
    for (Servent& s : all()) {
        // Every slot shares the table's lock, so what a slot writes through underTableLock cannot
        // overlap a search here.
        s.tableLock = &lock;
        if (owner) s.attach(*owner);
    }
}

void ServentTable::outgoingPeers(OutgoingPeers& out) const
{
    // A slot's network ID is written under the table lock.
    std::lock_guard<std::mutex> guard(lock);
    out.count = 0;
    for (const Servent& s : all()) {
        // When the list is full the remaining peers are left out, so the lowest slots win.
        if (out.count >= int32_t(out.list.size())) break;
        if (s.type.load(std::memory_order_relaxed) != Servent::typeOut) continue;
        OutgoingPeer& peer = out.list[size_t(out.count++)];
        peer.address = s.remoteHost();
        peer.networkID = s.networkID;
        peer.connected = s.status.load(std::memory_order_relaxed) == Servent::statusConnected;
    }
}

Servent* ServentTable::claimSlot()
{
    std::lock_guard<std::mutex> guard(lock);
    for (Servent& s : all()) {
        if (s.type == Servent::typeNone) {
            s.type = Servent::typeAllocated;
            return &s;
        }
    }
    return nullptr;
}

namespace {

// The address sits above the 16 bits of the port, so different pairs give different numbers. The
// cast must come before the shift, which would otherwise drop the upper half of the address.
uint64_t packedHost(const HostAddr& host) { return uint64_t(host.ip) << 16 | host.port; }

}  // namespace

Servent* ServentTable::claimPushSlot(const HostAddr& target, int32_t channelIndex, const HostAddr& via,
                                     PushRefusal& why)
{
    // One pass under the lock both counts and claims, so two requests arriving together cannot
    // both take the last permitted place. With 32 slots the reserve is 8, the total limit 8 and
    // the limit per peer 4: a claim needs at least 9 free slots, at most 7 push replies running
    // and at most 3 of them through this peer.
    const uint64_t asker = packedHost(via);
    std::lock_guard<std::mutex> guard(lock);
    Servent* freeSlot = nullptr;
    int32_t free = 0, pushes = 0, viaPeer = 0;
    for (Servent& s : all()) {
        if (s.type == Servent::typeNone) {
            if (!freeSlot) freeSlot = &s;
            ++free;
            continue;
        }
        const uint64_t askedVia = s.push.askedVia.load(std::memory_order_relaxed);
        // A used slot with 0 here is no push reply and counts towards neither limit.
        if (askedVia == 0) continue;
        // The port is not compared, so a second push for the same channel to another port of that
        // host is refused as well. This test runs over the whole table before the limits are
        // looked at, so a duplicate is reported as samePush even when the table is full.
        if (s.push.targetIp.load(std::memory_order_relaxed) == target.ip &&
            s.push.channelIndex.load(std::memory_order_relaxed) == channelIndex) {
            why = PushRefusal::samePush;
            return nullptr;
        }
        ++pushes;
        if (askedVia == asker) ++viaPeer;
    }
    if (!freeSlot || free <= pushReserve() || pushes >= maxPushReplies() || viaPeer >= maxPushRepliesPerPeer()) {
        why = PushRefusal::tooMany;
        return nullptr;
    }
    freeSlot->type = Servent::typeAllocated;
    freeSlot->push.channelIndex = channelIndex;
    freeSlot->push.targetIp = target.ip;
    // Never 0, so that a slot asked for by a peer on no address still counts.
    freeSlot->push.askedVia = asker ? asker : 1;
    why = PushRefusal::none;
    return freeSlot;
}

Servent* ServentTable::findSlot(bool anyType, int32_t type, uint32_t ip, uint16_t port, const UniqueId& networkID)
{
    std::lock_guard<std::mutex> guard(lock);
    for (Servent& s : all()) {
        int32_t t = s.type;
        // Free slots are skipped even when any type will do, since a free slot is no connection.
        if (t == Servent::typeNone || (!anyType && t != type)) continue;
        HostAddr remote = s.remoteHost();
        if (remote.ip == ip && remote.port == port && s.networkID.equals(networkID)) return &s;
    }
    return nullptr;
}

Servent* ServentTable::findSlotByHost(uint32_t ip, uint16_t port, const UniqueId& networkID)
{
    return findSlot(true, Servent::typeNone, ip, port, networkID);
}

Servent* ServentTable::findSlotByHostAndType(int32_t type, uint32_t ip, uint16_t port, const UniqueId& networkID)
{
    return findSlot(false, type, ip, port, networkID);
}

int32_t ServentTable::countConnected(int32_t type) const
{
    int32_t n = 0;
    for (const Servent& s : all())
        if (s.type == type && s.thread.active && s.status == Servent::statusConnected) ++n;
    return n;
}

int32_t ServentTable::countActive(int32_t type) const
{
    int32_t n = 0;
    for (const Servent& s : all())
        if (s.type == type && s.thread.active) ++n;
    return n;
}

template <typename Use>
void ServentTable::forEachStreamRecord(Use&& use) const
{
    if (!streamRecords) return;
    const int32_t rows = streamRecords->rows();
    for (int32_t i = 0; i < rows; ++i) {
        const StreamRecord* r = streamRecords->record(i);
        // The acquire load pairs with the owner setting inUse last, so a record seen in use has
        // its other fields filled in.
        if (r && r->inUse.load(std::memory_order_acquire)) use(*r);
    }
}

int32_t ServentTable::countFromAddress(const HostAddr& host) const
{
    int32_t n = 0;
    for (const Servent& s : all()) {
        // A listener stands for the connections waiting at it, not for itself.
        if (s.type == Servent::typeServer)
            n += s.waitingFrom(host);
        else if (s.thread.active && s.remoteHost().sameAddress(host))
            ++n;
    }
    forEachStreamRecord([&](const StreamRecord& r) {
        if (r.remoteHost().sameAddress(host)) ++n;
    });
    return n;
}

bool ServentTable::hasFreeSlot() const
{
    for (const Servent& s : all())
        if (s.type == Servent::typeNone) return true;
    return false;
}

Servent* ServentTable::oldestSlotOfType(int32_t type)
{
    Servent* oldest = nullptr;
    uint32_t oldestSince = 0;
    for (Servent& s : all()) {
        if (s.type != type || !s.thread.active) continue;
        uint32_t since = s.statusSince;
        if (since == 0) return &s;  // never reached HANDSHAKE: older than any that did
        // The strict comparison keeps the earlier slot on a tie: with times 50, 40 and 40 the
        // second slot is returned.
        if (!oldest || since < oldestSince) {
            oldest = &s;
            oldestSince = since;
        }
    }
    return oldest;
}

bool ServentTable::isConnectedStream(const Servent& s, bool includePrivate) const
{
    if (s.type != Servent::typeStream || !s.thread.active || s.status != Servent::statusConnected) return false;
    return includePrivate || !s.isPrivateHost();
}

bool ServentTable::isPrivate(const HostAddr& host) const
{
    // A table without a node has no filters to ask, so every host counts as not private.
    return owner && owner->settings.matchesFilter(AddressFilter::flagPrivate, host);
}

namespace {

bool isConnectedRecord(const StreamRecord& r)
{
    return r.active.load(std::memory_order_relaxed) && r.status.load(std::memory_order_relaxed) == Servent::statusConnected;
}

}  // namespace

int32_t ServentTable::countStreams(bool includePrivate) const
{
    int32_t n = 0;
    for (const Servent& s : all())
        if (isConnectedStream(s, includePrivate)) ++n;
    forEachStreamRecord([&](const StreamRecord& r) {
        if (isConnectedRecord(r) && (includePrivate || !isPrivate(r.remoteHost()))) ++n;
    });
    return n;
}

uint32_t ServentTable::streamOutputRate(bool includePrivate) const
{
    uint32_t total = 0;
    for (const Servent& s : all())
        if (isConnectedStream(s, includePrivate)) total += s.socketOutputRate();
    forEachStreamRecord([&](const StreamRecord& r) {
        if (isConnectedRecord(r) && (includePrivate || !isPrivate(r.remoteHost())))
            total += r.bytesOutPerSec.load(std::memory_order_relaxed);
    });
    return total;
}

int32_t ServentTable::rowCount() const { return slotTotal + (streamRecords ? streamRecords->rows() : 0); }

void ServentTable::stopRow(int32_t row)
{
    if (row >= 0 && row < slotTotal)
        slot(row).thread.active = false;
    else if (streamRecords && row >= slotTotal)
        streamRecords->stop(row - slotTotal);
}

void ServentTable::abortRow(int32_t row)
{
    if (row >= 0 && row < slotTotal)
        slot(row).abort();
    else if (streamRecords && row >= slotTotal)
        streamRecords->abort(row - slotTotal);
}

int32_t ServentTable::indexOf(const Servent* servent) const
{
    // The range is checked first because subtracting pointers is defined only within one array.
    if (!servent || servent < slots.get() || servent >= slots.get() + slotTotal) return -1;
    return int32_t(servent - slots.get());
}
