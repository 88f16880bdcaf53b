/*
 * Looks in the channel's hit list about once a second, queries the network on some turns, and on
 * the first hit copies the list's description and starts the relay.
 */
#include "channel/ChannelFinder.h"

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelNetwork.h"
#include "channel/HitListTable.h"
#include "core/SystemServices.h"
#include "core/ThreadRecord.h"

int ChannelFinder::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel& ch = guard.owner;
    ChannelManager& cm = *ch.owner;
    ch.setStatus(ChannelStatus::SEARCH);

    for (int32_t turn = 0; turn < findTurns && record->active; ++turn) {
        ChannelInfo found;
        bool hasHits = false;
        // The description is copied inside the callback, so nothing refers to the list after
        // withHitList returns.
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
        // Reached only when the list held no hit this turn.
        if (turn % queryEveryTurns == 0) cm.network().sendChannelQuery(ch.infoCopy());
        cm.sys.sleep(1000);
    }
    return 0;
}
