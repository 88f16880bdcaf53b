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

// Whether given is the broadcast password; never when none is set, so a node
// without one takes no broadcasts and no title updates. Takes the same time
// however much of a guess is right.
bool isBroadcastPassword(const char* given, const char* password);

// The media type of a Content-Type value ("audio/aac", "audio/ogg"), without
// its parameters, into out; empty unless it is a well-formed type/subtype
// pair, so nothing else is ever repeated to players.
void declaredMediaType(const char* value, char* out, size_t outSize);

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
    // The same for an HTTP PUT source ("PUT /mount HTTP/1.1"), whose password
    // comes with its Authorization header. It hears "HTTP/1.1 100 Continue"
    // first when it asked with "Expect: 100-continue", then the 200.
    void acceptPut(const char* mount);

private:
    enum class Answer { okLine, statusLine, put };
    void intake(SourceType sourceType, Answer answer, const char* linePassword, const char* mount);

    Servent& slot;
};
