/*
 * Carries a value from its source (settings file, script, form or front end) to the field a
 * Setting row describes. applySetting picks the path by the row's kind; numbers are read,
 * range-checked and passed through the row's rule before they are stored. The store helpers write
 * through the accessors of SettingsTable, compare the field before and after, and end in finish,
 * which runs the row's hook. A bad number or choice name from the file leaves its text in the
 * node's keptFileTexts until a good value forgets it. checkSettingValue judges a script's value
 * without storing anything.
 */
#include "settings/SettingsApply.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/LockedText.h"
#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "settings/ConfigFile.h"
#include "settings/NodeSettings.h"

namespace {

// The hook runs for an unchanged value too and is told so through changed; each hook decides
// whether that matters. Without effects the value is still stored, but nothing is set off.
ApplyOutcome finish(const Setting& s, SettingSource from, bool changed, SettingEffects* effects)
{
    if (s.onApply && effects) s.onApply(*effects, from, changed);
    return changed ? ApplyOutcome::changed : ApplyOutcome::unchanged;
}

ApplyOutcome storeNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                         SettingEffects* effects)
{
    // The comparison uses what the field gives back, not the value passed in. A 5 stored in a bool
    // field reads back as 1, so a flag that was already on counts as unchanged.
    const int32_t before = settingNumber(s, objects);
    setSettingNumber(s, objects, value);
    return finish(s, from, settingNumber(s, objects) != before, effects);
}

ApplyOutcome storeText(const Setting& s, const SettingsObjects& objects, const char* text, SettingSource from,
                       SettingEffects* effects)
{
    // Needs to be a copy: the next line overwrites the field that the comparison below is made
    // against.
    const FixedString before = settingText(s, objects);
    setSettingText(s, objects, text);
    return finish(s, from, std::strcmp(settingText(s, objects).text(), before.text()) != 0, effects);
}

void keep(const Setting& s, const SettingsObjects& objects, const char* text)
{
    // The kept texts belong to the node, so without one the bad text is simply not remembered.
    if (objects.node) objects.node->keptFileTexts.keep(s, text);
}

void forgetKept(const Setting& s, const SettingsObjects& objects)
{
    if (objects.node) objects.node->keptFileTexts.forget(s);
}

// A bad number: the form and the front end store nothing; the file's gives way
// to the bound or the default (or to nothing), and its text is kept.
ApplyOutcome refuse(const Setting& s, const SettingsObjects& objects, const char* text, const SettingCheck& c,
                    SettingSource from, SettingEffects* effects)
{
    // Scripts end here as well: although they spell values as the file does, a bad number of
    // theirs gets no replacement.
    if (from != SettingSource::file) return ApplyOutcome::refused;
    keep(s, objects, text);
    int32_t use = 0;
    // The text is kept by now, so even a row that offers no replacement, and so leaves its field
    // alone, has it for the next save.
    if (!replacementFor(s, c, use)) return ApplyOutcome::refused;
    // The result is dropped on purpose: the outcome is replaced even if the replacement equals the
    // number already stored.
    storeNumber(s, objects, use, from, effects);
    return ApplyOutcome::replaced;
}

// File and script names match without regard to case, form values exactly. A choice whose fileName
// is null can't be matched from the file or a script.
const SettingChoice* choiceNamed(const Setting& s, const char* name, SettingSource from)
{
    for (const SettingChoice& c : s.choices) {
        const bool byFileName = from == SettingSource::file || from == SettingSource::script;
        const bool same = byFileName ? c.fileName && !strcasecmp(name, c.fileName) : std::strcmp(name, c.formValue) == 0;
        if (same) return &c;
    }
    return nullptr;
}

}  // namespace

// check is filled for numbers, good or bad, and for an unknown choice name of the file or a
// script; for the other kinds it stays as the caller passed it, so read it together with the
// outcome.
ApplyOutcome applySetting(const Setting& s, const SettingsObjects& objects, const char* value, SettingSource from,
                          SettingEffects* effects, SettingCheck* check)
{
    if (!value) value = "";
    // A script names values as the file does.
    const bool fromFile = from == SettingSource::file || from == SettingSource::script;
    switch (s.kind) {
    case SettingKind::number: {
        SettingCheck c = readSettingNumber(value);
        // The range is tested only on text that read as a number; otherwise the first verdict
        // would be lost.
        if (c.ok()) c = checkSettingNumber(s, c.number);
        if (check) *check = c;
        if (!c.ok()) return refuse(s, objects, value, c, from, effects);
        // A good number supersedes the bad text kept earlier, which must not come back at the next
        // save.
        forgetKept(s, objects);
        // The rule comes after the range check and may still change the number: an autoQuery of 60
        // from the file passes through autoQueryMinimum and is stored as 300.
        const NumberRule rule = fromFile ? s.onLoad : s.onForm;
        return storeNumber(s, objects, rule ? rule(c.number) : c.number, from, effects);
    }
    case SettingKind::flag:
        return storeNumber(s, objects, fromFile ? ConfigFile::boolOf(value) : queryArgBool(value), from, effects);
    case SettingKind::logBit: {
        const bool on = fromFile ? ConfigFile::boolOf(value) : queryArgBool(value);
        // The file's log mask starts from 0 before it is read; a bit named twice stays on.
        if (from == SettingSource::file && !on) return ApplyOutcome::unchanged;
        // From a script or the form, an off value does reach this line and clears the bit.
        return storeNumber(s, objects, on, from, effects);
    }
    case SettingKind::text:
    case SettingKind::message:
        if (fromFile) return storeText(s, objects, value, from, effects);
        // Tested after the file and script branch, so those two can empty a password while a blank
        // form field keeps the old one.
        if (s.keepWhenEmpty && !value[0]) return ApplyOutcome::ignored;
        if (s.formText == FormText::urlDecoded) return storeText(s, objects, decodedFormText(value).text(), from, effects);
        return storeText(s, objects, value, from, effects);
    case SettingKind::enumeration:
        // The choice's number is what gets stored; its name serves only to find it.
        if (const SettingChoice* c = choiceNamed(s, value, from)) {
            forgetKept(s, objects);
            return storeNumber(s, objects, c->value, from, effects);
        }
        // Any other value leaves the setting as it was; the file's is reported.
        if (!fromFile) return ApplyOutcome::ignored;
        if (check) check->verdict = SettingCheck::Verdict::unknownName;
        keep(s, objects, value);
        return ApplyOutcome::refused;
    case SettingKind::identifier: {
        if (!fromFile) return ApplyOutcome::ignored;  // never set by the form
        UniqueId* id = settingIdentifier(s, objects);
        if (!id) return ApplyOutcome::ignored;
        // Copied first because fromText writes into the stored identifier itself.
        const UniqueId before = *id;
        id->fromText(value);
        return finish(s, from, !(*id == before), effects);
    }
    }
    return ApplyOutcome::ignored;
}

// Unlike applySetting, a number out of range is refused whatever the source, with no replacement,
// and a text kept earlier stays kept. The form's rule is applied whatever the source, too.
ApplyOutcome applySettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                                SettingEffects* effects, SettingCheck* check)
{
    const SettingCheck c = checkSettingNumber(s, value);
    if (check) *check = c;
    if (!c.ok()) return ApplyOutcome::refused;
    forgetKept(s, objects);
    return storeNumber(s, objects, s.onForm ? s.onForm(value) : value, from, effects);
}

// Stores the text as given: no URL decoding and no keepWhenEmpty test, so an empty or null text
// empties the setting.
ApplyOutcome applySettingText(const Setting& s, const SettingsObjects& objects, const char* text, SettingSource from,
                              SettingEffects* effects)
{
    return storeText(s, objects, text ? text : "", from, effects);
}

// The value is decoded in pieces a FixedString can take, never splitting an
// escape, so a text full of escapes keeps the length its setting allows.
FixedString decodedFormText(const char* value)
{
    char plain[FixedString::capacity + 1] = "";
    size_t used = 0;
    size_t length = std::strlen(value);
    for (size_t at = 0; at < length && used < FixedString::capacity;) {
        // Encoded bytes are taken up to one FixedString at a time. Decoding shrinks them, so
        // several rounds may be needed to fill plain; once it is full the rest of the value is
        // dropped.
        size_t piece = std::min(length - at, size_t(FixedString::capacity));
        if (at + piece < length) {
            // End the piece before an escape ("%XX", or "%%XX") that would run past it.
            for (size_t back = 1; back <= 3 && back < piece; ++back) {
                // If the piece ends in "%E" and the "3" comes next, back is 2 when the percent
                // sign is found: the piece gives up two bytes and the next one starts with "%E3".
                // At most four bytes are handed on this way, counting a doubled percent sign.
                if (value[at + piece - back] == '%') {
                    piece -= back;
                    if (piece > 0 && value[at + piece - 1] == '%') --piece;
                    break;
                }
            }
        }
        char encoded[FixedString::capacity + 1];
        std::memcpy(encoded, value + at, piece);
        encoded[piece] = 0;
        FixedString part(encoded, StringKind::Url);
        part.recode(StringKind::Plain);
        copyText(plain + used, sizeof plain - used, part.text());
        // Measured again because the decoded part is usually shorter than piece; at counts encoded
        // bytes, used decoded ones.
        used = std::strlen(plain);
        at += piece;
    }
    return FixedString(plain, StringKind::Plain);
}

namespace {

std::string choiceNames(const Setting& s, bool byFileName)
{
    std::string names;
    for (const SettingChoice& c : s.choices) {
        if (!names.empty()) names += ", ";
        names += byFileName && c.fileName ? c.fileName : c.formValue;
    }
    return names;
}

}  // namespace

// On success normalized holds the spelling to apply; on failure it is still the raw value and why
// holds the reason. The objects are consulted just for the room a text field has.
bool checkSettingValue(const Setting& s, const SettingsObjects& objects, const char* value, std::string& normalized,
                       std::string& why)
{
    if (!value) value = "";
    normalized = value;
    switch (s.kind) {
    case SettingKind::number: {
        // Read and ranged as the file and the form read them (SettingCheck).
        SettingCheck c = readSettingNumber(value);
        if (c.ok()) c = checkSettingNumber(s, c.number);
        if (!c.ok()) {
            char valid[128];
            describeValidValues(s, valid, sizeof valid);
            why = std::string(c.why()) + " (" + valid + ")";
            return false;
        }
        const int32_t v = c.number;
        // A row that still bounds a number on its way in: taken only as it is.
        for (NumberRule rule : {s.onForm, s.onLoad}) {
            // Both rules are tried, whichever source they serve. An autoQuery of 60 would become
            // 300, so it is refused with that number in the message instead of being changed
            // silently.
            if (rule && rule(v) != v) {
                why = "out of range (it would be taken as " + std::to_string(rule(v)) + ")";
                return false;
            }
        }
        if (!s.choices.empty()) {
            bool known = false;
            // For a number row with choices, such as proxyType, being in range is not enough: the
            // number must be one of the listed values.
            for (const SettingChoice& choice : s.choices) known = known || choice.value == v;
            if (!known) {
                why = "one of " + choiceNames(s, false);
                return false;
            }
        }
        normalized = std::to_string(v);
        return true;
    }
    case SettingKind::flag:
    case SettingKind::logBit:
        for (const char* yes : {"yes", "true", "1"})
            if (!strcasecmp(value, yes)) {
                normalized = "Yes";
                return true;
            }
        for (const char* no : {"no", "false", "0"})
            if (!strcasecmp(value, no)) {
                normalized = "No";
                return true;
            }
        why = "Yes or No (true or false)";
        return false;
    case SettingKind::enumeration: {
        for (const SettingChoice& c : s.choices) {
            // Either spelling is accepted, but the file's is handed back, since applySetting
            // matches a script's value by fileName: "http" for authType becomes "http-basic".
            if ((c.fileName && !strcasecmp(value, c.fileName)) || !std::strcmp(value, c.formValue)) {
                normalized = c.fileName ? c.fileName : c.formValue;
                return true;
            }
        }
        SettingCheck c;
        c.verdict = SettingCheck::Verdict::unknownName;
        char valid[128];
        describeValidValues(s, valid, sizeof valid);
        why = std::string(c.why()) + " (" + valid + ")";
        return false;
    }
    case SettingKind::text:
    case SettingKind::message: {
        for (const char* p = value; *p; ++p) {
            // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and
            // so as control characters where char is signed.
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
                why = "a line break or another control character";
                return false;
            }
        }
        const SettingRef ref = s.field(objects);
        const auto* stored = std::get_if<LockedText*>(&ref);
        // The field's own capacity less one for the terminator; if the object isn't there, the
        // most a FixedString can hold.
        const size_t longest = stored && *stored ? (*stored)->capacity() - 1 : size_t(FixedString::capacity);
        if (std::strlen(value) > longest) {
            why = "longer than " + std::to_string(longest) + " characters";
            return false;
        }
        if (s.keepWhenEmpty && !value[0]) {
            why = "a password is never set empty here (the settings file can)";
            return false;
        }
        return true;
    }
    case SettingKind::identifier: {
        bool hex = std::strlen(value) == 32;
        // Stops at the first character that is not a hexadecimal digit.
        for (const char* p = value; hex && *p; ++p) hex = std::isxdigit(static_cast<unsigned char>(*p)) != 0;
        if (!hex) {
            why = "32 hexadecimal digits";
            return false;
        }
        return true;
    }
    }
    why = "not a setting";
    return false;
}
