#pragma once
// Whether a value may be taken for a setting, read as every source reads it:
// a number must be written as one (digits, an optional sign, blanks around)
// and lie within its row's range; an enumeration must be one of its names.
// The form and the front end take only values that pass (a form that sends a
// bad one hears why); the file's bad values are reported with their line and
// give way to the bound, the default or the value in use, as the row says.

#include <cstddef>
#include <cstdint>

struct Setting;

struct SettingCheck {
    enum class Verdict : uint8_t { fine, notANumber, outOfRange, unknownName };
    Verdict verdict = Verdict::fine;
    int32_t number = 0;  // as read, saturated to 32 bits

    bool ok() const { return verdict == Verdict::fine; }
    // "not a number", "out of range", "not one of its names"; "" when fine.
    const char* why() const;
};

// A number as the file or the form writes it; notANumber for anything else.
SettingCheck readSettingNumber(const char* text);
// The number against the row's range.
SettingCheck checkSettingNumber(const Setting& s, int32_t number);

// What the setting takes, for messages and pages: "a number from 1 to 65534",
// "a number of 0 or more", "a number", or its names ("cookie or http-basic").
void describeValidValues(const Setting& s, char* out, size_t size);

// What a refused value of the file gives way to: true with the number to
// store, or false when nothing is stored (the value in use stays).
bool replacementFor(const Setting& s, const SettingCheck& check, int32_t& use);
// Whether a refused value of the file keeps the node from starting (its ports).
bool refusesStart(const Setting& s);
