/*
 * Runs a shell command over the input by way of a temporary file, collecting its output and exit
 * status.
 */
#include "support/ToolCheck.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

ToolResult checkWithTool(const std::string& command, const std::string& input)
{
    ToolResult result;
    char path[] = "/tmp/velmoray-tool-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return result;
    {
        // The inner scope closes the stream, so the whole input is flushed to the file before the
        // command reads it.
        std::ofstream out(path, std::ios::binary);
        out << input;
    }
    ::close(fd);
    const std::string line = command + " < " + path + " 2>&1";
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
        int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::unlink(path);
    return result;
}
