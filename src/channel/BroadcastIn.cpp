/*
 * Runs a channel's reader over the encoder's connection until the thread's record goes inactive,
 * the input is gone or at its end, or a StreamException ends it. Each of these ways out leads
 * through the same closing steps: status CLOSE, input closed, hit list marked unused.
 */
#include "channel/BroadcastIn.h"

#include "channel/Channel.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/RateCappedStream.h"
#include "core/Stream.h"
#include "core/SystemServices.h"
#include "core/ThreadRecord.h"

int BroadcastIn::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel& ch = guard.owner;
    ChannelContext& cm = *ch.context;
    const int32_t n = ch.index;
    const ChannelInfo info = ch.infoCopy();

    cm.hitLists().markHitListUsed(info.id, true);
    logChannelMessage("Channel started: %s", info.name.text());
    ch.setStartTime();

    // An encoder far faster than it declares would cost a core and be relayed
    // as fast; its input is read at most a generous multiple of that rate.
    const int64_t factor = cm.channelSettings.maxEncoderRateFactor.load(std::memory_order_relaxed);
    // Kilobits become bytes per second: 128 with a factor of 4 gives 128 * 1000 / 8 * 4 = 64000.
    // An unknown bitrate or a factor of 0 gives 0, and the reader then runs without the cap.
    const int64_t cap = info.bitrate > 0 && factor > 0 ? int64_t(info.bitrate) * 1000 / 8 * factor : 0;
    RateCappedStream capped(ch.input, cm.sys, cap);

    try {
        while (record->active && ch.input && !ch.input->eof()) {
            ch.setStatus(ChannelStatus::BROADCAST);
            ch.runReader(cap > 0 ? &capped : nullptr);
        }
        logChannelMessage("Ch.%d ended", n);
    } catch (const StreamException& e) {
        ch.setStatus(ChannelStatus::ABORT);
        logErrorMessage("Ch.%d aborted: %s", n, e.what());
        // ABORT stays as the status during this pause, before CLOSE replaces it below.
        cm.sys.sleep(1000);
        if (ch.input) ch.input->close();
    }

    ch.setStatus(ChannelStatus::CLOSE);
    logChannelMessage("Ch.%d stopped", n);
    ch.closeInput();
    cm.hitLists().markHitListUsed(ch.infoId(), false);
    return 0;
}
