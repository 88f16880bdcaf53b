/*
 * Tests reading and writing the line-based settings file, including what happens to overlong
 * lines, odd values and file permissions. Reading goes through openRead and then nextLine, which
 * exposes one name and an optional value at a time. Writing goes through openWrite, the write
 * calls and finally commit, after which the tests compare the raw bytes or the mode of the result.
 * The files live in the fixture's scratch directory.
 */
#include "settings/ConfigFile.h"

#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "settings/ManagerFixture.h"

namespace {

class ConfigFileTest : public ManagerFixture {
protected:
    struct Line {
        std::string name;
        // Tells a line without an equals sign, where the reader's value is null, from one whose
        // value is merely empty; the copied string looks the same for both.
        bool hasValue;
        std::string value;
    };

    // Uses EXPECT for the open because gtest's ASSERT macros need a function returning void. If
    // the open fails, nextLine returns false and the caller gets an empty list.
    std::vector<Line> readAll(const std::string& text)
    {
        writeFile(path(), text);
        ConfigFile file;
        EXPECT_TRUE(file.openRead(path().c_str()));
        std::vector<Line> lines;
        while (file.nextLine()) lines.push_back({file.name, file.value != nullptr, file.getStr()});
        return lines;
    }

    unsigned modeOf(const std::string& file)
    {
        // The mask 0777 drops the file type bits of st_mode, leaving only the permissions to
        // compare.
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
};

TEST_F(ConfigFileTest, SplitsAtFirstEqualsAndTrimsBlanks)
{
    // Only the first equals sign separates, so the second stays in the value. A lone "=" still
    // counts as a line, with an empty name and an empty value, and the last line needs no line
    // end.
    auto lines = readAll("  key \t=\t value with = sign  \r\n[Section]\r\nbare line\n=\nlast=no newline");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].name, "key");
    EXPECT_EQ(lines[0].value, "value with = sign");
    EXPECT_EQ(lines[1].name, "[Section]");
    EXPECT_FALSE(lines[1].hasValue);
    EXPECT_EQ(lines[2].name, "bare line");
    EXPECT_FALSE(lines[2].hasValue);
    EXPECT_EQ(lines[3].name, "");
    EXPECT_TRUE(lines[3].hasValue);
    EXPECT_EQ(lines[4].name, "last");
    EXPECT_EQ(lines[4].value, "no newline");
}

TEST_F(ConfigFileTest, LongLineIsSplitAfter254Characters)
{
    std::string longValue(300, 'x');
    // The line is 302 characters long. The first 254 hold "k=" and 252 of the x's; the other 48
    // come back as a line of their own, and having no equals sign they become its name.
    auto lines = readAll("k=" + longValue + "\r\nnext=1\r\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].value.size(), 252u);  // 254 characters minus "k="
    EXPECT_EQ(lines[1].name, std::string(48, 'x'));
    EXPECT_EQ(lines[2].name, "next");
}

// The file is read in blocks: lines, CR LF pairs and the 254-byte cut must come
// out the same wherever a block ends.
TEST_F(ConfigFileTest, LinesAcrossReadBlocksAreWhole)
{
    std::string text;
    std::vector<std::string> values;
    for (int i = 0; text.size() < 20000; ++i) {
        // The filler grows with the index, so line ends fall at shifting offsets, and the index at
        // the end makes each value unique. Every third line, from the first on, ends in LF alone
        // instead of CR LF.
        values.push_back(std::string(size_t(i % 250), char('a' + i % 26)) + std::to_string(i));
        text += "key" + std::to_string(i) + "=" + values.back() + (i % 3 ? "\r\n" : "\n");
    }
    text += "tail=\r\r\rend";  // CR bytes count towards the cut but are dropped
    auto lines = readAll(text);
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i, ++at) {
        SCOPED_TRACE(i);
        ASSERT_LT(at, lines.size());
        std::string whole = lines[at].name + "=" + lines[at].value;
        // A line over 254 bytes with its CR LF went on as the next line.
        std::string expected = "key" + std::to_string(i) + "=" + values[i];
        if (expected.size() + (i % 3 ? 2 : 1) > 254) {
            ASSERT_LT(at + 1, lines.size());
            whole = lines[at].name + "=" + lines[at].value + lines[at + 1].name;
            ++at;
        }
        EXPECT_EQ(whole, expected);
    }
    // Here at is the index of the first parsed line not yet compared, so exactly one, the tail,
    // must be left.
    ASSERT_EQ(lines.size(), at + 1);
    EXPECT_EQ(lines.back().name, "tail");
    EXPECT_EQ(lines.back().value, "end");
}

TEST_F(ConfigFileTest, EmptyFileAndMissingFile)
{
    EXPECT_TRUE(readAll("").empty());
    ConfigFile file;
    EXPECT_FALSE(file.openRead(path("absent.ini").c_str()));
    EXPECT_FALSE(file.nextLine());
}

TEST_F(ConfigFileTest, ValueConversions)
{
    struct Case {
        const char* line;
        int32_t asInt;
        bool asBool;
    };
    // getInt reads leading digits and stops at the first other character, so 12abc gives 12 and
    // abc gives 0. Values out of range are clamped: 4294967295 becomes INT32_MAX instead of
    // wrapping to -1. getBool accepts 1, y and yes in the spellings listed; 42 and "true" are
    // false.
    const Case cases[] = {
        {"k = 42", 42, false},
        {"k = -7", -7, false},
        {"k = 12abc", 12, false},
        {"k = abc", 0, false},
        {"k =", 0, false},
        {"k", 0, false},
        {"k = 1", 1, true},
        {"k = YES", 0, true},
        {"k = y", 0, true},
        {"k = Yes", 0, true},
        {"k = true", 0, false},
        {"k = no", 0, false},
        {"k = 99999999999999999999", INT32_MAX, false},
        {"k = -99999999999999999999", INT32_MIN, false},
        {"k = 4294967295", INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(path(), c.line);
        ConfigFile file;
        ASSERT_TRUE(file.openRead(path().c_str()));
        ASSERT_TRUE(file.nextLine());
        // The file holds a small k, so this also proves that keys are compared without regard to
        // case.
        EXPECT_TRUE(file.keyIs("K"));
        EXPECT_EQ(file.getInt(), c.asInt);
        EXPECT_EQ(file.getBool(), c.asBool);
    }
}

TEST_F(ConfigFileTest, WritesLinesInTheFileFormat)
{
    ConfigFile file;
    ASSERT_TRUE(file.openWrite(path().c_str()));
    file.beginSection("Server");
    file.writeInt("serverPort", 7144);
    file.writeStr("forceIP", "");
    file.writeBool("autoServe", true);
    file.writeBool("isRoot", false);
    // CR and LF must each become a space. Written as they are, they would end the line, and the
    // rest of the message would be read back as a maxIncoming setting.
    file.writeStr("rootMsg", "one\r\nmaxIncoming = 99");
    file.writeRaw("[End]");
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readFile(path()),
              "\r\n[Server]\r\nserverPort = 7144\r\nforceIP = \r\nautoServe = Yes\r\nisRoot = No\r\n"
              "rootMsg = one  maxIncoming = 99\r\n[End]\r\n");
}

TEST_F(ConfigFileTest, WrittenLineIsCutTo255Characters)
{
    ConfigFile file;
    ASSERT_TRUE(file.openWrite(path().c_str()));
    file.writeStr("k", std::string(400, 'v').c_str());
    ASSERT_TRUE(file.commit());
    std::string text = readFile(path());
    // "k = " takes 4 characters and leaves 251 of the 400 for the value, 255 in all. The CR LF is
    // added after the cut, so the line still ends properly.
    EXPECT_EQ(text, "k = " + std::string(251, 'v') + "\r\n");
}

TEST_F(ConfigFileTest, FileIsReadableByItsOwnerOnly)
{
    ConfigFile created;
    ASSERT_TRUE(created.openWrite(path().c_str()));
    ASSERT_TRUE(created.commit());
    EXPECT_EQ(modeOf(path()), 0600u);

    std::string older = path("older.ini");
    writeFile(older, "password = secret\n");
    // Sets the wider mode explicitly, whatever the umask gave the file, so that 0600 afterwards
    // can only come from the rewrite.
    ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    ConfigFile rewritten;
    ASSERT_TRUE(rewritten.openWrite(older.c_str()));
    ASSERT_TRUE(rewritten.commit());
    EXPECT_EQ(modeOf(older), 0600u);
}

TEST_F(ConfigFileTest, OpenWriteFailsInMissingDirectory)
{
    ConfigFile file;
    EXPECT_FALSE(file.openWrite(path("no/such/dir.ini").c_str()));
}

}  // namespace
