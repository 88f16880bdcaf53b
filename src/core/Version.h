#pragma once
// The node's version, as it appears in agent and server headers.

inline constexpr const char* velmorayAgent = "Velmoray/0.119D";
inline constexpr unsigned velmorayVersionStamp = 4509;  // 0x119D, stamped into generated identifiers
