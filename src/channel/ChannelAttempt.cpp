#include "channel/ChannelAttempt.h"

#include <memory>

#include "channel/Channel.h"
#include "core/Socket.h"

ChannelAttempt::~ChannelAttempt()
{
    ch.closeInput();
    ch.setSocket(nullptr);
    // A GIV that came in after a push wait gave up is not left lying for the
    // next attempt (a source never has one).
    if (std::unique_ptr<Socket> late = ch.takePushSocket()) late->close();
    ch.pushWaitIndex = 0;
}
