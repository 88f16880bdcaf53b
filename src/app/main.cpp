// velmoray: the node's entry point.

#include <cstdio>
#include <cstring>

#include "core/Version.h"

static void printUsage(FILE* out)
{
    std::fprintf(out,
                 "%s\n"
                 "usage: velmoray [-inifile PATH]\n"
                 "       velmoray --help | --version\n",
                 velmorayAgent);
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("%s\n", velmorayAgent);
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            printUsage(stdout);
            return 0;
        }
    }
    printUsage(stdout);
    return 0;
}
