#pragma once
// Picks the stream format reader for a channel by its source protocol and
// content type, and runs it. The channel's runReader calls this.

class ChannelFeed;

// Returns when the reader ends; reader failures throw StreamException.
void runFormatReader(ChannelFeed& channel);
