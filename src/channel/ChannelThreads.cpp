// The two channel threads that live with the channel manager: the search for
// hosts of a relayed channel, and the intake from an encoder that connected in.

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelNetwork.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"
#include "core/SystemServices.h"

// Polls the hit list table once a second until this channel has a hit, findTurns run out or the
// record goes inactive. Only success starts a relay; the other exits leave the slot with the
// guard.
int Channel::findThread(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel* ch = &guard.owner;
    ChannelManager& cm = *ch->owner;
    ch->setStatus(ChannelStatus::SEARCH);

    for (int32_t turn = 0; turn < findTurns && record->active; ++turn) {
        ChannelInfo found;
        bool hasHits = false;
        // The description is copied inside the visitor because the list may change once the
        // table's lock is released. With no list for this identifier the visitor never runs and
        // hasHits stays false.
        cm.hitLists().withHitList(ch->info.id, [&](const HitList& list) {
            hasHits = list.countHits() > 0;
            if (hasHits) found = list.info;
        });
        if (hasHits) {
            ch->info = found;
            ch->setStatus(ChannelStatus::IDLE);
            // The relay thread takes the slot over and its lock with it.
            guard.handOver();
            ch->startRelaying();
            return 0;
        }
        // Turn 0 qualifies, so the first query goes out right after the first look at the table.
        if (turn % queryEveryTurns == 0) cm.network().sendChannelQuery(ch->info);
        cm.sys.sleep(1000);
    }
    return 0;
}

int Channel::broadcastInThread(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel* ch = &guard.owner;
    ChannelManager& cm = *ch->owner;
    const int32_t n = ch->index;

    // While the mark is set, clearHitLists passes over this channel's list; without such a list
    // the call changes nothing.
    cm.hitLists().markHitListUsed(ch->info.id, true);
    logChannelMessage("Channel started: %s", ch->info.name.text());
    ch->setStartTime();

    try {
        while (record->active && ch->input && !ch->input->eof()) {
            ch->setStatus(ChannelStatus::BROADCAST);
            ch->runReader();
        }
        logChannelMessage("Ch.%d ended", n);
    } catch (const StreamException& e) {
        ch->setStatus(ChannelStatus::ABORT);
        logErrorMessage("Ch.%d aborted: %s", n, e.what());
        cm.sys.sleep(1000);
        if (ch->input) ch->input->close();
    }

    // A normal end and a caught stream error both arrive here, so the input is closed and the mark
    // removed either way.
    ch->setStatus(ChannelStatus::CLOSE);
    logChannelMessage("Ch.%d stopped", n);
    ch->closeInput();
    cm.hitLists().markHitListUsed(ch->info.id, false);
    return 0;
}
