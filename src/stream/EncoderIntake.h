#pragma once
// A broadcasting encoder that connected in: its "SOURCE" line, then its
// headers become the channel's description, its password is checked, and a
// new broadcast channel takes the connection over.

#include <cstddef>

#include "channel/ChannelTypes.h"

class Servent;

// The password and mount of an encoder's "SOURCE" line.
struct SourceLine {
    static constexpr size_t capacity = 64;
    bool iceStyle = false;  // "SOURCE /mount ICE/1.0": the password comes with the headers
    char password[capacity] = {};
    char mount[capacity] = {};
};
void parseSourceLine(const char* line, SourceLine& out);

// The role of a slot whose connection is a broadcasting encoder: it lasts
// until the new broadcast channel takes the connection over.
class EncoderIntake {
public:
    explicit EncoderIntake(Servent& slot) : slot(slot) {}
    EncoderIntake(const EncoderIntake&) = delete;
    EncoderIntake& operator=(const EncoderIntake&) = delete;

    // Reads the encoder's headers from the slot's connection, checks its
    // password (linePassword: what its first line carried; the headers may
    // bring another) and starts the broadcast channel of that mount, which
    // takes the connection. Throws HTTPException to refuse: 401 for a wrong or
    // missing password, 503 when no channel slot is free.
    void accept(SourceType sourceType, bool isHTTP, const char* linePassword, const char* mount);

private:
    Servent& slot;
};
