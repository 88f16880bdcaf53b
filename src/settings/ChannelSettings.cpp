#include "settings/ChannelSettings.h"

ChannelSettings::ChannelSettings(SystemServices& sys)
{
    broadcastID.generate(sys);
    broadcastMsgInterval = 10;
    deadHitAge = 600;
    forceReadDelay = 0;
    icyMetaInterval = 8192;
    maxStreamsPerChannel = 0;
    broadcastMsg.clear();
    minBroadcastTTL = 1;
    maxBroadcastTTL = 7;
    pushTimeout = 60;
    pushTries = 5;
    maxPushHops = 8;
    maxUptime = 0;
    autoQuery = 0;
    bumpskips = 50;
}
