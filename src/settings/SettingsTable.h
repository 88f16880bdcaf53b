#pragma once
// Every plain setting once: its section and key in the settings file, its
// default, how the file and the admin form convert and bound it, its form
// field, its row on the settings page and what a change of it sets off. The
// constructors, the file writer and reader, the admin form, the settings page
// and the front end all walk this table, and every change of a value goes
// through applySetting (settings/SettingsApply.h).
//
// Settings of a list shape keep their own code beside it: the address
// filters, the notification mask, the two listeners' allow masks, the saved
// channels and the known hosts (settings/Settings.cpp), and the address
// filter rows of the form and the page (admin).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/FixedString.h"
#include "core/UniqueId.h"

class LockedText;
class NodeSettings;
class SystemServices;
struct ChannelSettings;

// The sections of the settings file that hold plain "key = value" lines.
enum class SettingsSection : uint8_t { server, client, privacy, proxy, broadcast, debug };
const char* sectionName(SettingsSection section);  // "Server", "Client", ...

enum class SettingKind : uint8_t {
    number,       // written with writeInt, read with getInt
    flag,         // "Yes" or "No"
    text,         // a LockedText, cut to its capacity
    message,      // a LockedText of 255 characters, of kind Plain once set
    identifier,   // 32 hexadecimal digits
    enumeration,  // a number stored in the file by name (see choices)
    logBit,       // one bit of the log mask, "Yes" or "No"
};

// One value of an enumeration, or one option of a radio row or a select.
struct SettingChoice {
    int32_t value;
    const char* fileName;   // the value's name in the settings file (enumerations only)
    const char* formValue;  // what the form sends for it
    const char* label;      // what the page shows beside it
};

// Where a setting's row goes on the settings page.
enum class SettingsBox : uint8_t { none, server, client, network, relay, authentication, log, proxy, rootMode };

enum class PageWidget : uint8_t {
    text,      // a text field showing the value
    password,  // a password field, always shown empty
    radio,     // one radio button per choice
    select,    // a drop-down list of the choices
    checkBox,  // a check box; the form sends it only when ticked
};

struct PageRow {
    SettingsBox box = SettingsBox::none;
    // Position in its box, from 0. A box leaves a position free where the page
    // writes a row of its own (see firewallStateRow and proxyLoginTitleRow).
    int8_t order = 0;
    const char* label = nullptr;  // UTF-8; the page converts it like its other fixed texts
    PageWidget widget = PageWidget::text;
    int8_t size = 0;  // width of a text field, 0 for the browser's own
};

// The page positions the settings page fills itself.
inline constexpr int8_t firewallStateRow = 2;    // in the server box: the firewall state
inline constexpr int8_t proxyLoginTitleRow = 3;  // in the proxy box: the title over the proxy login

// How a value sent by the form is read.
enum class FormText : uint8_t {
    asSent,      // copied as it arrives
    urlDecoded,  // URL-decoded first
};

// A bound applied to a number on its way in; null leaves the number as it is.
using NumberRule = int32_t (*)(int32_t);

// What a number must be. The form and the front end refuse a value outside
// it; the file's is reported and gives way to the nearer bound, the default,
// or nothing (the value in use stays) as the row says.
enum class OutOfRange : uint8_t {
    useDefault,   // a meaning of its own (0 often means "no limit"), so no bound would do
    useBound,     // the nearer end of the range
    keepCurrent,  // nothing stored; at start-up the node does not start (ports)
};
struct ValidRange {
    bool bounded = false;
    int32_t lowest = 0;
    int32_t highest = 0;
    OutOfRange fallback = OutOfRange::useDefault;
};

// Where a change of a setting comes from: each reads and bounds the value its own way.
enum class SettingSource : uint8_t {
    file,      // the settings file, at start-up and when it is read again
    form,      // the admin pages' settings form
    frontEnd,  // the desktop front end
    // The settings interface for scripts (POST /admin/settings): the file's
    // spelling, checked first (checkSettingValue), with the form's effects.
    script,
};

// What a change of a setting sets off beyond its stored value. The node
// provides it; a change applied without one only stores the value.
class SettingEffects {
public:
    virtual ~SettingEffects() = default;
    // serverPort: both listeners close and open again on the new ports.
    virtual void restartListeners() = 0;
    // broadcastMsg: the channels this node broadcasts carry the new message.
    virtual void broadcastMessageChanged() = 0;
    // forceIP: the address the node announces follows it.
    virtual void forcedAddressChanged() = 0;
};

// A row's hook, run after every apply of it: changed tells whether the stored
// value is a new one.
using ApplyHook = void (*)(SettingEffects& effects, SettingSource from, bool changed);

// The objects settings live in. While one of them is being built the other
// may be absent; entries of an absent object then refer to nothing.
struct SettingsObjects {
    NodeSettings* node = nullptr;
    ChannelSettings* channels = nullptr;
};

// A setting's storage.
struct MaskBit {
    std::atomic<uint32_t>* mask;
    uint32_t bit;
};
using SettingRef = std::variant<std::monostate, std::atomic<int32_t>*, std::atomic<uint16_t>*, std::atomic<bool>*,
                                LockedText*, UniqueId*, MaskBit>;

struct Setting {
    SettingsSection section;
    const char* key;                           // the settings-file key
    SettingKind kind;
    SettingRef (*field)(const SettingsObjects&);  // where the value lives
    int32_t defaultNumber = 0;                 // numbers, flags, enumerations, log bits
    const char* defaultText = "";              // texts and messages
    bool generatedDefault = false;             // identifiers: made with generate instead of zero
    const char* alsoReadAs = nullptr;          // an older key the reader accepts too
    NumberRule onLoad = nullptr;               // the bound applied when the file is read
    std::span<const SettingChoice> choices{};  // enumerations, radio rows and selects
    const char* formField = nullptr;           // the admin form's name for it; null when the form has none
    FormText formText = FormText::asSent;
    bool keepWhenEmpty = false;  // an empty form value leaves the setting (passwords are never shown)
    NumberRule onForm = nullptr;  // the bound applied when the form sets it
    ApplyHook onApply = nullptr;  // what a change sets off; null: nothing beyond the value
    PageRow row{};
    ValidRange range{};           // numbers: what a value must be (checked before onLoad and onForm)

    // Builders, so that the table reads one line per aspect.
    constexpr Setting readAlsoAs(const char* older) const { Setting s = *this; s.alsoReadAs = older; return s; }
    constexpr Setting loaded(NumberRule rule) const { Setting s = *this; s.onLoad = rule; return s; }
    constexpr Setting named(std::span<const SettingChoice> list) const { Setting s = *this; s.choices = list; return s; }
    constexpr Setting form(const char* name, FormText how = FormText::asSent) const
    {
        Setting s = *this;
        s.formField = name;
        s.formText = how;
        return s;
    }
    constexpr Setting formBound(NumberRule rule) const { Setting s = *this; s.onForm = rule; return s; }
    constexpr Setting keptWhenEmpty() const { Setting s = *this; s.keepWhenEmpty = true; return s; }
    constexpr Setting applied(ApplyHook hook) const { Setting s = *this; s.onApply = hook; return s; }
    constexpr Setting within(int32_t lowest, int32_t highest, OutOfRange fallback = OutOfRange::useDefault) const
    {
        Setting s = *this;
        s.range = ValidRange{true, lowest, highest, fallback};
        return s;
    }
    constexpr Setting page(SettingsBox box, int8_t order, const char* label, PageWidget widget = PageWidget::text,
                           int8_t size = 0) const
    {
        Setting s = *this;
        s.row = PageRow{box, order, label, widget, size};
        return s;
    }
};

// The table, in settings-file order within each section.
std::span<const Setting> settingsTable();
// The entry's position in the table.
size_t settingIndex(const Setting& s);
inline constexpr size_t maxSettings = 96;  // room the per-setting tables keep

// The entry read under a settings-file key (either spelling, ignoring case), or null.
const Setting* settingForFileKey(const char* key);
// The entry the admin form sets with a field of this exact name, or null.
const Setting* settingForFormField(const char* name);
// The entry shown at this position of a box of the settings page, or null.
const Setting* settingAtRow(SettingsBox box, int order);

// Every entry the object holds takes its default (an absent object is skipped).
void applySettingDefaults(const SettingsObjects& objects, SystemServices& sys);

// Values of a setting, whatever its storage: numbers (flags and bits as 0 or 1)
// and texts, a text as a copy. Setting a number stores it as its storage holds
// it (a port in 16 bits, a flag as whether it is not 0); setting a text cuts it
// to its size. These only store: a change goes through applySetting.
int32_t settingNumber(const Setting& s, const SettingsObjects& objects);
void setSettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value);
FixedString settingText(const Setting& s, const SettingsObjects& objects);
void setSettingText(const Setting& s, const SettingsObjects& objects, const char* text);
UniqueId* settingIdentifier(const Setting& s, const SettingsObjects& objects);
// Where the value is stored (the mask of a log bit); null for an absent object.
const void* settingStorage(const Setting& s, const SettingsObjects& objects);

// The choice whose value is the setting's, else the first (as the writer and
// the page show an unknown value); null for a setting without choices.
const SettingChoice* currentChoice(const Setting& s, const SettingsObjects& objects);
