#pragma once
// The in-memory ring of the most recent log lines, each slot at most 99 bytes;
// a longer line continues in the following slots (time and type 0).

#include <cstdint>
#include <memory>
#include <mutex>

enum class LogType : int32_t { None = 0, Debug = 1, Error = 2, Network = 3, Channel = 4 };

const char* logTypeTag(LogType type);  // "", "DBUG", "EROR", "GNET", "CHAN"

class EventLog {
public:
    static constexpr int32_t maxLines = 1000;
    static constexpr int32_t lineLength = 100;

    EventLog();

    // now is the time the line is stamped with.
    void write(const char* text, LogType type, uint32_t now);
    void clear();

    // A consistent view for display; the callback runs under the log's lock and
    // receives each shown slot in order, oldest first.
    struct Line {
        const char* text;
        uint32_t time;
        LogType type;  // None for a continuation slot
    };
    template <typename Visitor>
    void forEachShown(Visitor&& visit)
    {
        std::lock_guard<std::mutex> guard(lock);
        uint32_t first = 0, shown = count;
        if (count > uint32_t(maxLines)) {
            first = (count + 1) % maxLines;
            shown = maxLines - 1;
        }
        for (uint32_t i = 0; i < shown; ++i) {
            uint32_t slot = (first + i) % maxLines;
            visit(Line{&text[slot * lineLength], times[slot], LogType(types[slot])});
        }
    }

    // A copy of up to `capacity` shown lines starting at shown line `first`, for
    // readers that must not hold the lock while they write elsewhere (a slow
    // client would stall every thread that logs). Gives the number copied.
    struct CopiedLine {
        char text[lineLength];
        uint32_t time;
        LogType type;
    };
    int32_t copyShown(int32_t first, CopiedLine* out, int32_t capacity);

    uint32_t linesWritten();

private:
    std::unique_ptr<char[]> text;
    std::unique_ptr<uint32_t[]> times;
    std::unique_ptr<int32_t[]> types;
    uint32_t count = 0;
    std::mutex lock;
};
