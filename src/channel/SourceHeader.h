#pragma once
// The header reader shared by the two ways a broadcast reaches this node: an
// encoder connecting in, and a stream this node fetches over HTTP. Both speak
// the same Shoutcast, Icecast and audiocast headers.

#include <cstddef>

class ChannelInfo;
class HttpStream;

// Applies the header line the reader holds now to the description. Passwords
// (Basic credentials or "ice-password") go to password when one is given, cut
// to passwordSize - 1 characters. Any other header changes nothing.
void readSourceHeader(const HttpStream& http, ChannelInfo& info, char* password = nullptr,
                      size_t passwordSize = 0);
