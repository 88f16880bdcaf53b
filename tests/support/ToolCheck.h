#pragma once
// Hands a document to a command-line checker (promtool, jq, iconv) on its
// standard input and gives back what it said; the tests that judge reports by
// the tools their readers use share it.

#include <string>

struct ToolResult {
    int status = -1;     // the exit status; -1 when the tool could not be run
    std::string output;  // its standard output and standard error
};

// command is run through the shell with the input file as its standard input;
// it must be a fixed text of the test (never built from a report).
ToolResult checkWithTool(const std::string& command, const std::string& input);
