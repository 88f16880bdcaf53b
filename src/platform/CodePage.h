#pragma once
// Conversion of 16-bit text into the local multi-byte code page. The admin pages
// and dialogs are always Shift_JIS, so the local code page is CP932 here.

// Converts NUL-terminated UTF-16 text, its NUL included, into CP932.
// With out == nullptr nothing is written and the number of bytes the conversion
// needs (NUL included) is returned. Otherwise at most capacity bytes are written
// and the count written (NUL included) is returned. 0 on failure, with errno set.
//
// A base character followed by a combining voiced or semi-voiced sound mark is
// written as its precomposed form; a character CP932 cannot show becomes "?".
int wideToLocalCodePage(const char16_t* text, char* out, int capacity);
