/*
 * Keeps log lines in three parallel arrays indexed by slot, all guarded by one mutex. count is the
 * number of slots written since the last clear, so count % maxLines is the next slot to fill, and
 * once the ring has wrapped the oldest shown line is worked out from it too.
 */
#include "core/EventLog.h"

#include <cstring>


const char* logTypeTag(LogType type)
{
    static const char* const tags[] = {"", "DBUG", "EROR", "GNET", "CHAN"};
    int32_t i = int32_t(type);
    return (i >= 0 && i < 5) ? tags[i] : "";
}

EventLog::EventLog()
    : text(new char[size_t(maxLines) * lineLength]()),
      times(new uint32_t[maxLines]()),
      types(new int32_t[maxLines]())
{
}

void EventLog::write(const char* message, LogType type, uint32_t now)
{
    if (!message || !*message) return;
    std::lock_guard<std::mutex> guard(lock);
    size_t length = std::strlen(message);
    // Each slot holds 99 bytes and a NUL: a 250-byte message fills three slots with 99, 99 and 52
    // bytes.
    for (size_t offset = 0; offset < length; offset += lineLength - 1) {
        size_t piece = length - offset < size_t(lineLength - 1) ? length - offset : size_t(lineLength - 1);
        uint32_t slot = count % maxLines;
        char* line = &text[slot * lineLength];
        std::memcpy(line, message + offset, piece);
        line[piece] = 0;
        bool first = offset == 0;
        times[slot] = first ? now : 0;
        types[slot] = first ? int32_t(type) : 0;
        ++count;
    }
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    // The old text stays in its slots but is no longer shown.
    count = 0;
}

int32_t EventLog::copyShown(int32_t first, CopiedLine* out, int32_t capacity)
{
    int32_t copied = 0, index = 0;
    forEachShown([&](const Line& line) {
        // The visit cannot stop early, so lines before first or beyond capacity are passed over.
        if (index++ < first || copied >= capacity) return;
        CopiedLine& c = out[copied++];
        std::memcpy(c.text, line.text, lineLength);
        c.time = line.time;
        c.type = line.type;
    });
    return copied;
}

uint32_t EventLog::linesWritten()
{
    std::lock_guard<std::mutex> guard(lock);
    return count;
}
