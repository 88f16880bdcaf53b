#include "settings/SettingsApply.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "settings/ConfigFile.h"

namespace {

ApplyOutcome finish(const Setting& s, SettingSource from, bool changed, SettingEffects* effects)
{
    if (s.onApply && effects) s.onApply(*effects, from, changed);
    return changed ? ApplyOutcome::changed : ApplyOutcome::unchanged;
}

ApplyOutcome storeNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                         SettingEffects* effects)
{
    const int32_t before = settingNumber(s, objects);
    setSettingNumber(s, objects, value);
    return finish(s, from, settingNumber(s, objects) != before, effects);
}

ApplyOutcome storeText(const Setting& s, const SettingsObjects& objects, const char* text, SettingSource from,
                       SettingEffects* effects)
{
    const FixedString before = settingText(s, objects);
    setSettingText(s, objects, text);
    return finish(s, from, std::strcmp(settingText(s, objects).text(), before.text()) != 0, effects);
}

const SettingChoice* choiceNamed(const Setting& s, const char* name, SettingSource from)
{
    for (const SettingChoice& c : s.choices) {
        const bool same = from == SettingSource::file ? c.fileName && !strcasecmp(name, c.fileName)
                                                      : std::strcmp(name, c.formValue) == 0;
        if (same) return &c;
    }
    return nullptr;
}

}  // namespace

ApplyOutcome applySetting(const Setting& s, const SettingsObjects& objects, const char* value, SettingSource from,
                          SettingEffects* effects)
{
    if (!value) value = "";
    const bool fromFile = from == SettingSource::file;
    switch (s.kind) {
    case SettingKind::number: {
        const int32_t v = fromFile ? ConfigFile::intOf(value) : queryArgInt(value);
        const NumberRule rule = fromFile ? s.onLoad : s.onForm;
        return storeNumber(s, objects, rule ? rule(v) : v, from, effects);
    }
    case SettingKind::flag:
        return storeNumber(s, objects, fromFile ? ConfigFile::boolOf(value) : queryArgBool(value), from, effects);
    case SettingKind::logBit: {
        const bool on = fromFile ? ConfigFile::boolOf(value) : queryArgBool(value);
        // The file's log mask starts from 0 before it is read; a bit named twice stays on.
        if (fromFile && !on) return ApplyOutcome::unchanged;
        return storeNumber(s, objects, on, from, effects);
    }
    case SettingKind::text:
    case SettingKind::message:
        if (fromFile) return storeText(s, objects, value, from, effects);
        if (s.keepWhenEmpty && !value[0]) return ApplyOutcome::ignored;
        if (s.formText == FormText::urlDecoded) return storeText(s, objects, decodedFormText(value).text(), from, effects);
        return storeText(s, objects, value, from, effects);
    case SettingKind::enumeration:
        // Any other value leaves the setting as it was.
        if (const SettingChoice* c = choiceNamed(s, value, from)) return storeNumber(s, objects, c->value, from, effects);
        return ApplyOutcome::ignored;
    case SettingKind::identifier: {
        if (!fromFile) return ApplyOutcome::ignored;  // never set by the form
        UniqueId* id = settingIdentifier(s, objects);
        if (!id) return ApplyOutcome::ignored;
        const UniqueId before = *id;
        id->fromText(value);
        return finish(s, from, !(*id == before), effects);
    }
    }
    return ApplyOutcome::ignored;
}

ApplyOutcome applySettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                                SettingEffects* effects)
{
    return storeNumber(s, objects, s.onForm ? s.onForm(value) : value, from, effects);
}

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
        size_t piece = std::min(length - at, size_t(FixedString::capacity));
        if (at + piece < length) {
            // End the piece before an escape ("%XX", or "%%XX") that would run past it.
            for (size_t back = 1; back <= 3 && back < piece; ++back) {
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
        used = std::strlen(plain);
        at += piece;
    }
    return FixedString(plain, StringKind::Plain);
}
