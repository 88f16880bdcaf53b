#pragma once
// Files as the tests read them back.

#include <string>

// The whole of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
