#pragma once
// The INI-style settings file: "key = value" lines grouped under "[Section]"
// lines, each line ending in CR LF. Reading never throws; writing cuts every
// line to 255 characters.

#include <array>
#include <cstdint>
#include <string>

#include "core/LocalFileStream.h"

class ConfigFile : public LocalFileStream {
public:
    static constexpr int lineCapacity = 256;

    // The file holds passwords, so only its owner may read it.
    static constexpr unsigned fileMode = 0600;

    // Reading. openRead is false instead of throwing when the file cannot be opened.
    bool openRead(const char* path);
    // Reads the next line (at most 254 characters; a longer one continues as the
    // next line) and splits it at the first "=" into a trimmed name and value.
    // A line without "=" is all name and has no value. False at the end of the file.
    bool nextLine();
    // The file's line (from 1) where the line nextLine gave began.
    int32_t lineNumber() const { return startedOn; }
    bool keyIs(const char* key) const;  // ignores case
    const char* getStr() const { return value ? value : ""; }
    int32_t getInt() const { return intOf(value); }  // decimal prefix, 0 when absent, saturated to 32 bits
    bool getBool() const { return boolOf(value); }   // "yes", "y" or "1", ignoring case
    // The same readings of any value text (null reads as absent).
    static int32_t intOf(const char* text);
    static bool boolOf(const char* text);

    // Writing. The new file is written beside the old one under a temporary
    // name, readable by its owner only, and replaces it whole only in commit,
    // so the file on disk is always the old one or the new one, never a part.
    // openWrite is false when the temporary file cannot be made; commit is
    // false (and the old file stays) when any write, the flush to disk or the
    // rename failed. A file not committed is removed when this object goes.
    bool openWrite(const char* path);
    bool commit();
    // Why openWrite or commit failed: the step and the system's reason
    // ("cannot make a file beside it: Permission denied").
    const char* failure() const { return failed; }
    ~ConfigFile() override;
    void beginSection(const char* sectionName);  // an empty line, then "[name]"
    void writeInt(const char* key, int32_t n);
    // Line breaks inside the text are written as spaces, so a value can never
    // start a line of its own.
    void writeStr(const char* key, const char* text);
    void writeBool(const char* key, bool flag);  // "Yes" or "No"
    void writeRaw(const char* text);

    char line[lineCapacity] = {};
    const char* name = line;
    const char* value = nullptr;

private:
    void writeCurrentLine();
    bool refill();

    // Lines are cut from blocks of the file rather than read a byte at a time.
    std::array<char, 4096> block;
    int32_t blockPos = 0, blockLen = 0;
    bool fileEnded = false;  // the last block has been read (or a read failed)
    int32_t startedOn = 0;   // the line number of the current line
    int32_t physicalLine = 1;
    char failed[128] = {};
    void noteFailure(const char* step);

    std::string target;     // the file a commit replaces
    std::string temporary;  // the file being written, until the commit
};
