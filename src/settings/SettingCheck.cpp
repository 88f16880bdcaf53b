/*
 * Reads a number from text, holds it against a table row's range, and words the result for
 * messages. The two checks are separate steps, each returning a new SettingCheck, so the range
 * check knows nothing of an earlier parse failure and the caller must look at the first verdict
 * before asking for the second. A failed check can then go to replacementFor, which picks a
 * substitute by the row's fallback rule.
 */
#include "settings/SettingCheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/SettingsTable.h"

const char* SettingCheck::why() const
{
    switch (verdict) {
    case Verdict::fine: return "";
    case Verdict::notANumber: return "not a number";
    case Verdict::outOfRange: return "out of range";
    case Verdict::unknownName: return "not one of its names";
    }
    return "";
}

SettingCheck readSettingNumber(const char* text)
{
    SettingCheck c;
    const char* p = text ? text : "";
    while (*p == ' ' || *p == '\t') ++p;
    // Steps over at most one sign. A digit must follow, because strtoll would return 0 for text
    // without digits; "+-5" and "-" are refused here.
    const char* digits = p + (*p == '-' || *p == '+');
    if (*digits < '0' || *digits > '9') {
        c.verdict = SettingCheck::Verdict::notANumber;
        return c;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(p, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) {
        c.verdict = SettingCheck::Verdict::notANumber;
        return c;
    }
    // 3000000000 becomes 2147483647 and then differs from n, which gives outOfRange. The saturated
    // number still shows on which side the value lay, and replacementFor needs that to choose a
    // bound.
    c.number = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32_t(n);
    // Beyond 32 bits is out of every range, not a number that wraps.
    if (errno == ERANGE || n != c.number) c.verdict = SettingCheck::Verdict::outOfRange;
    return c;
}

SettingCheck checkSettingNumber(const Setting& s, int32_t number)
{
    SettingCheck c;
    c.number = number;
    if (s.range.bounded && (number < s.range.lowest || number > s.range.highest))
        c.verdict = SettingCheck::Verdict::outOfRange;
    return c;
}

void describeValidValues(const Setting& s, char* out, size_t size)
{
    if (size == 0) return;
    if (s.kind == SettingKind::enumeration) {
        size_t used = 0;
        out[0] = 0;
        // snprintf returns the length it wanted to write, so used can pass size once the text is
        // cut; the loop test then stops before size - used wraps around. Three names come out as
        // "a, b or c".
        for (size_t i = 0; i < s.choices.size() && used < size; ++i) {
            const char* joint = i == 0 ? "" : i + 1 == s.choices.size() ? " or " : ", ";
            used += size_t(std::snprintf(out + used, size - used, "%s%s", joint, s.choices[i].fileName));
        }
        return;
    }
    if (!s.range.bounded)
        std::snprintf(out, size, "a number");
    else if (s.range.highest == INT32_MAX)
        std::snprintf(out, size, "a number of %d or more", int(s.range.lowest));
    else
        std::snprintf(out, size, "a number from %d to %d", int(s.range.lowest), int(s.range.highest));
}

bool replacementFor(const Setting& s, const SettingCheck& check, int32_t& use)
{
    if (s.kind != SettingKind::number) return false;
    switch (s.range.fallback) {
    case OutOfRange::keepCurrent:
        return false;
    case OutOfRange::useBound:
        if (check.verdict == SettingCheck::Verdict::outOfRange) {
            // With a range of 1 to 65534, 70000 gives 65534 and -5 gives 1. Text that is no number
            // has no side to lean to and takes the default below.
            use = check.number < s.range.lowest ? s.range.lowest : s.range.highest;
            return true;
        }
        break;
    case OutOfRange::useDefault:
        break;
    }
    use = s.defaultNumber;
    return true;
}

bool refusesStart(const Setting& s) { return s.kind == SettingKind::number && s.range.fallback == OutOfRange::keepCurrent; }
