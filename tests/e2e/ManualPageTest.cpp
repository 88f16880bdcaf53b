// The manual page keeps up with the program: every option the usage lists,
// and every section and key a settings file of the node holds, is described
// in doc/velmoray.1. A new option or setting fails here until it is.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "NodeProcess.h"

namespace {

const std::string manualPage = VELMORAY_SOURCE_DIR "/doc/velmoray.1";

// The page as groff reads it, with "\-" as the plain "-" it stands for.
std::string pageText()
{
    std::string text = readFile(manualPage);
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
        plain += text[i];
    }
    return plain;
}

// Whether the page names the word in bold: on a line of a bold macro
// (".B word", ".BR first \", \" second ,") or as "\fBword\fR"; prose does not count.
bool describes(const std::string& page, const std::string& word)
{
    const std::string quoted = std::regex_replace(word, std::regex("[\\[\\].]"), "\\$&");
    const std::regex inMacro("^\\.B[IR]?( [^\\n]*)? \"?" + quoted + "\"?( |$)", std::regex::multiline);
    const std::regex inline_("\\\\fB" + quoted + "\\\\f");
    return std::regex_search(page, inMacro) || std::regex_search(page, inline_);
}

TEST(ManualPage, DescribesEveryOptionOfTheUsage)
{
    int status = 0;
    const std::string usage = runVelmoray({"--help"}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << usage;
    const std::string page = pageText();
    ASSERT_FALSE(page.empty()) << manualPage;

    std::set<std::string> options;
    const std::regex option("(^|[\\s\\[|])(--?[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[2]);
    ASSERT_TRUE(options.count("-inifile")) << usage;
    for (const std::string& o : options) EXPECT_TRUE(describes(page, o)) << "the manual page does not describe " << o;
    for (const char* signal : {"SIGINT", "SIGTERM", "SIGHUP"})
        EXPECT_TRUE(describes(page, signal)) << "the manual page does not describe " << signal;
}

TEST(ManualPage, DescribesEverySectionAndKeyOfTheSettingsFile)
{
    // A node writes a whole settings file of its defaults when it starts.
    NodeProcess node;
    ASSERT_TRUE(node.start());
    ASSERT_EQ(node.stop(SIGTERM), 0);
    const std::string settings = readFile(node.settingsFile());
    const std::string page = pageText();

    std::set<std::string> sections, keys;
    std::istringstream lines(settings);
    std::string line;
    const std::regex section("^\\[([A-Za-z0-9]+)\\]"), key("^([A-Za-z][A-Za-z0-9]*) = ");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, section) && m[1] != "End") sections.insert(m[1]);
        if (std::regex_search(line, m, key)) keys.insert(m[1]);
    }
    ASSERT_GT(sections.size(), 6u) << settings;
    for (const std::string& s : sections)
        EXPECT_TRUE(describes(page, "[" + s + "]")) << "the manual page does not describe the section [" << s << "]";
    for (const std::string& k : keys)
        EXPECT_TRUE(describes(page, k)) << "the manual page does not describe the setting " << k;
}

}  // namespace
