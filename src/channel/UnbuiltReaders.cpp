// Stand-ins for the stream readers while they are being written: a reader that
// ends at once. Weak, so the readers' own definitions take their place; delete
// this file when they land.

#include "channel/Channel.h"

__attribute__((weak)) void Channel::runReader() {}

__attribute__((weak)) void Channel::paceRead(int32_t) {}
