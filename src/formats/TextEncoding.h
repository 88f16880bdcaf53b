#pragma once
// Guessing the encoding of a text among ASCII, ISO-2022-JP, UTF-8, Shift_JIS and
// EUC-JP, and converting UTF-8 text into the local code page (Shift_JIS).

#include <memory>
#include <string>

// "ASCII", "ISO-2022-JP", "UTF-8", "SJIS", "EUC-JP", or "KNOWN" when none fits.
// Only the first 256 bytes are examined. preferSjis picks Shift_JIS over EUC-JP
// when both fit.
const char* detectEncoding(const char* text, bool preferSjis);

// The text in the local code page when it is UTF-8; null when it is anything else
// or cannot be converted (the caller keeps its text). Failures are reported on
// standard error.
std::unique_ptr<char[]> toLocalCharset(const char* text);

// UTF-8 to NUL-terminated 16-bit units; null when memory runs out. A four-byte
// sequence gives a surrogate pair, a character cut short by the end is dropped.
std::unique_ptr<char16_t[]> utf8ToWide(const char* text);

// The text as UTF-8 for outputs that must be UTF-8 (JSON, metrics labels):
// Shift_JIS, EUC-JP and ISO-2022-JP text is converted, UTF-8 and ASCII pass,
// and every byte that still forms no UTF-8 character becomes U+FFFD.
std::string textToUtf8(const char* text);
