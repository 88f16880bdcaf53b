#pragma once
// Writes one JSON document as it goes: members and array items are separated
// as they come, and texts are escaped. Used for the status report and the
// settings interface.

#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
public:
    JsonWriter() { out.reserve(4096); }

    // name is null for an item of an array (or the document itself).
    void openObject(const char* name) { open(name, '{'); }
    void openArray(const char* name) { open(name, '['); }
    void close();
    void number(const char* name, long long value);
    void boolean(const char* name, bool value);
    // value must be UTF-8.
    void text(const char* name, std::string_view value);
    std::string take() { return std::move(out); }

private:
    void open(const char* name, char opener);
    void key(const char* name);
    void quoted(std::string_view value);

    std::string out;
    std::vector<char> closers;
    std::vector<bool> empty;  // per open container: nothing written in it yet
};
