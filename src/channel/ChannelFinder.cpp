#include "channel/ChannelFinder.h"

#include "channel/Channel.h"
#include "channel/ChannelContext.h"
#include "channel/ChannelNetwork.h"
#include "channel/HitListTable.h"
#include "core/SystemServices.h"
#include "core/ThreadRecord.h"

int ChannelFinder::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel& ch = guard.owner;
    ChannelContext& cm = *ch.context;
    ch.setStatus(ChannelStatus::SEARCH);

    const uint32_t start = cm.sys.getTime();
    uint32_t nextQuery = 0;  // seconds into the search
    while (record->active) {
        // Noted before the look: a hit stored after it ends the wait at once.
        const uint64_t seen = cm.relayWake.mark();
        ChannelInfo found;
        bool hasHits = false;
        cm.hitLists().withHitList(ch.infoId(), [&](const HitList& list) {
            hasHits = list.countHits() > 0;
            if (hasHits) found = list.info;
        });
        if (hasHits) {
            ch.updateInfo([&found](ChannelInfo& info) { info = found; });
            ch.setStatus(ChannelStatus::IDLE);
            // The relay thread takes the slot over and its lock with it.
            guard.handOver();
            ch.startRelaying();
            return 0;
        }
        const uint32_t elapsed = cm.sys.getTime() - start;
        if (elapsed >= uint32_t(findTurns)) break;
        if (elapsed >= nextQuery) {
            cm.network().sendChannelQuery(ch.infoCopy());
            nextQuery += queryEveryTurns;
            continue;
        }
        cm.relayWake.wait(cm.sys, seen, 1000);
    }
    return 0;
}
