/*
 * Reads in binary mode, so bytes come back without newline conversion.
 */
#include "support/TestFiles.h"

#include <fstream>
#include <sstream>

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}
