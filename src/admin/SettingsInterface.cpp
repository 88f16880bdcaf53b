/*
 * Turns the node's settings into a JSON document and applies changes sent back as JSON or as a
 * form body. A change runs in two phases: ChangeReader first checks the body and collects what it
 * asks for, touching no setting, and changeSettings applies the collection only if the whole body
 * was accepted. One bad value therefore refuses the request and leaves the settings as they were.
 * Plain settings go through the settings table, while the allow masks, the notification mask, the
 * filters and the mounts have their own readers and writers. Writer and reader share the same name
 * tables, so a switch is read under the name it is shown by.
 */
#include "admin/SettingsInterface.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <vector>

#include "admin/QueryPairs.h"
#include "core/AppHost.h"
#include "core/FixedString.h"
#include "core/UniqueId.h"
#include "formats/JsonValue.h"
#include "formats/JsonWriter.h"
#include "formats/TextEncoding.h"
#include "servent/NodeContext.h"
#include "settings/AddressFilterTable.h"
#include "settings/ChannelSettings.h"
#include "settings/MountSettings.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingsApply.h"
#include "settings/SettingsTable.h"

namespace {

// The sections whose settings are found through the settings table. A setting of a section not
// listed here is left out of the document, though a change can still name it by its bare key.
constexpr SettingsSection plainSections[] = {SettingsSection::server,  SettingsSection::client,
                                             SettingsSection::privacy, SettingsSection::proxy,
                                             SettingsSection::broadcast, SettingsSection::debug};

// The bits of a listener's allow mask and of the notification mask, as the
// settings file names them.
struct NamedBit {
    const char* name;
    uint32_t bit;
};
constexpr NamedBit allowBits[] = {{"allowHTML", NodeSettings::allowHTML},
                                  {"allowData", NodeSettings::allowData},
                                  {"allowServent", NodeSettings::allowServent},
                                  {"allowBroadcast", NodeSettings::allowBroadcast}};
constexpr NamedBit notifyBits[] = {{"Velmoray", NodeSettings::notifyNetwork},
                                   {"Broadcasters", NodeSettings::notifyBroadcasters},
                                   {"TrackInfo", NodeSettings::notifyTrackInfo}};
// A flag of one address filter, under the name that is a member of the filter's JSON object.
// Unlike the names of the mask switches, these are matched with their case.
struct FilterFlag {
    const char* name;
    uint32_t bit;
};
constexpr FilterFlag filterFlags[] = {{"private", AddressFilter::flagPrivate},
                                      {"ban", AddressFilter::flagBan},
                                      {"network", AddressFilter::flagNetwork},
                                      {"direct", AddressFilter::flagDirect}};

// Shown, but set in the settings file only: the admin interface never names
// a file for the node to write to.
bool fileOnly(const Setting& s) { return !std::strcmp(s.key, "accessLog"); }
// Passwords are never shown.
bool secret(const Setting& s) { return s.row.widget == PageWidget::password; }

// Writes one setting as the JSON type that suits its kind. Texts are recoded because JSON is UTF-8
// while a setting may be stored in another charset.
void writeSetting(JsonWriter& json, const Setting& s, const SettingsObjects& objects)
{
    switch (s.kind) {
    case SettingKind::number:
        json.number(s.key, settingNumber(s, objects));
        break;
    case SettingKind::flag:
    case SettingKind::logBit:
        json.boolean(s.key, settingNumber(s, objects) != 0);
        break;
    case SettingKind::text:
    case SettingKind::message:
        json.text(s.key, textToUtf8(settingText(s, objects).text()));
        break;
    case SettingKind::enumeration: {
        // An enumeration is shown by the name the settings file uses, not by its number. With no
        // current choice, or one without such a name, the member is still written, as an empty
        // text.
        const SettingChoice* c = currentChoice(s, objects);
        json.text(s.key, c && c->fileName ? c->fileName : "");
        break;
    }
    case SettingKind::identifier: {
        // Starts empty, so a setting without an identifier is written as an empty text.
        char text[UniqueId::textCapacity] = "";
        if (const UniqueId* id = settingIdentifier(s, objects)) id->toText(text, sizeof text);
        json.text(s.key, text);
        break;
    }
    }
}

// N is deduced from the table, so a switch added to allowBits or notifyBits is written without a
// change here.
template <size_t N>
void writeBits(JsonWriter& json, const char* name, uint32_t mask, const NamedBit (&bits)[N])
{
    json.openObject(name);
    for (const NamedBit& b : bits) json.boolean(b.name, (mask & b.bit) != 0);
    json.close();
}

// ---- Reading a change -------------------------------------------------------------

// A form body's name or value, whole: "+" is a blank, "%XX" a byte. The
// check that follows sees the value as sent, so a long one is refused, not cut.
std::string formDecoded(std::string_view text)
{
    // The value of a hexadecimal digit, or -1 for another character, which is how a malformed
    // escape is noticed.
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the "/". An escape cut short or without two
            // hexadecimal digits falls to the last branch and stays as it was sent, so "100%"
            // remains "100%".
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first thing found wrong: the key as the request's path to it, such as "Filter[0].ip", and
// what was expected there. The key is empty when the body as a whole is at fault.
struct Refusal {
    std::string key;
    std::string reason;
};

// One accepted value waiting to be applied. The setting is pointed to, not owned.
struct PlainChange {
    const Setting* setting;
    std::string value;  // normalized by checkSettingValue
};

// What a body asks for. An empty optional means the body did not name that part, which is then
// left alone; a present but empty list is a real change, so "Filter": [] removes every filter.
struct Changes {
    std::vector<PlainChange> plain;
    std::optional<uint32_t> allow1, allow2, notify;
    std::optional<AddressFilterList> filters;
    std::optional<MountSettings::List> mounts;
};

// Reads one body through json() or form(). If that returns true, changes is complete; if it
// returns false, refusal tells why and changes may hold the values read before the bad one, so it
// must not be applied. It keeps a reference to the node, which has to outlive it.
class ChangeReader {
public:
    explicit ChangeReader(NodeContext& node) : node(node), objects(node.settingsObjects()) {}

    // A plain setting by its file key, with its value as text.
    bool plain(const std::string& key, const std::string& value, std::optional<SettingsSection> in)
    {
        const Setting* s = settingForFileKey(key.c_str());
        if (!s) return refuse(key, "no such setting");
        // A setting inside a section object must belong to that section. A form pair or a bare
        // JSON member passes no section and skips this test.
        if (in && s->section != *in) return refuse(key, std::string("not a setting of [") + sectionName(*in) + "]");
        // Sent back as the document shows it, it changes nothing and passes.
        if (fileOnly(*s)) return value == settingText(*s, objects).text() || refuse(key, "set in the settings file only");
        PlainChange change{s, ""};
        std::string why;
        // Each value is checked against the settings in force, not against other values of the
        // same body, since none of those is applied yet.
        if (!checkSettingValue(*s, objects, value.c_str(), change.value, why)) return refuse(key, why);
        // A setting named twice is kept twice and applied in that order, so the later value is the
        // one that stays.
        changes.plain.push_back(std::move(change));
        return true;
    }

    bool json(const JsonValue& document)
    {
        if (document.type != JsonValue::Type::object) return refuse("", "the body is not a JSON object");
        for (const auto& [name, value] : document.members) {
            if (!member(name, value)) return false;
        }
        return true;
    }

    // Each pair goes to plain(), so a form names settings by their bare file keys and has no way
    // to give a filter or mount list.
    bool form(std::string_view body)
    {
        while (!body.empty()) {
            // Without a further "&" find() gives npos, which min() turns into the length of the
            // body. The same clamp lets remove_prefix() empty the body after the last pair instead
            // of stepping past its end.
            const size_t end = std::min(body.find('&'), body.size());
            const std::string_view pair = body.substr(0, end);
            body.remove_prefix(std::min(end + 1, body.size()));
            // A pair without "=" is all name and has an empty value. Splitting comes before
            // decoding, so an escaped "&" or "=" inside a value does not divide it.
            const size_t equals = std::min(pair.find('='), pair.size());
            const std::string name = formDecoded(pair.substr(0, equals));
            // Skips what a doubled or trailing "&" leaves behind.
            if (name.empty()) continue;
            const std::string value = formDecoded(pair.substr(std::min(equals + 1, pair.size())));
            if (!plain(name, value, std::nullopt)) return false;
        }
        return true;
    }

    Changes changes;
    Refusal refusal;

private:
    // Returns false in every case, so a reader can record the reason and stop in one statement.
    bool refuse(std::string key, std::string reason)
    {
        refusal = {std::move(key), std::move(reason)};
        return false;
    }

    // A scalar as the settings file would spell it.
    bool scalar(const std::string& key, const JsonValue& v, std::string& out)
    {
        switch (v.type) {
        case JsonValue::Type::string:
            out = v.text;
            return true;
        case JsonValue::Type::boolean:
            // Spelled as the settings file does, so that true and "Yes" reach the same check.
            // Null, arrays and objects have no such spelling and are refused below.
            out = v.flag ? "Yes" : "No";
            return true;
        case JsonValue::Type::number:
            out = v.text;  // as written: the setting's check reads it
            return true;
        default:
            return refuse(key, "a single value (a string, a number, true or false)");
        }
    }

    // Accepts a switch as a JSON boolean, a text or a number, compared as text without regard to
    // case: true becomes "Yes" and matches, the number 1 matches "1", but 1.0 is refused.
    bool flag(const std::string& key, const JsonValue& v, bool& out)
    {
        std::string text;
        if (!scalar(key, v, text)) return false;
        for (const char* yes : {"yes", "true", "1"}) {
            if (!strcasecmp(text.c_str(), yes)) {
                out = true;
                return true;
            }
        }
        for (const char* no : {"no", "false", "0"}) {
            if (!strcasecmp(text.c_str(), no)) {
                out = false;
                return true;
            }
        }
        return refuse(key, "Yes or No (true or false)");
    }

    // Sorts one top-level member: a plain section, one of the specially stored parts, or else a
    // single setting given outside its section.
    bool member(const std::string& name, const JsonValue& value)
    {
        for (SettingsSection section : plainSections) {
            if (name != sectionName(section)) continue;
            if (value.type != JsonValue::Type::object) return refuse(name, "an object of its settings");
            for (const auto& [key, v] : value.members) {
                std::string text;
                if (!scalar(key, v, text) || !plain(key, text, section)) return false;
            }
            return true;
        }
        if (name == "Server1" || name == "Server2")
            return bits(name, value, allowBits, name == "Server1" ? node.settings.allowServer1.load() : node.settings.allowServer2.load(),
                        name == "Server1" ? changes.allow1 : changes.allow2);
        if (name == "Notify") return bits(name, value, notifyBits, node.settings.notifyMask.load(), changes.notify);
        if (name == "Filter") return filterList(value);
        if (name == "Mount") return mountList(value);
        std::string text;
        return scalar(name, value, text) && plain(name, text, std::nullopt);
    }

    // The mask comes in with the bits in force and each named switch sets or clears its own, so
    // switches the body leaves out keep their state. The result is stored only once every switch
    // has been read.
    template <size_t N>
    bool bits(const std::string& section, const JsonValue& value, const NamedBit (&names)[N], uint32_t mask,
              std::optional<uint32_t>& out)
    {
        if (value.type != JsonValue::Type::object) return refuse(section, "an object of its switches");
        for (const auto& [key, v] : value.members) {
            const NamedBit* found = nullptr;
            for (const NamedBit& b : names)
                if (!strcasecmp(key.c_str(), b.name)) found = &b;
            const std::string where = section + "." + key;
            if (!found) return refuse(where, "no such setting");
            bool on = false;
            if (!flag(where, v, on)) return false;
            mask = on ? mask | found->bit : mask & ~found->bit;
        }
        out = mask;
        return true;
    }

    bool filterList(const JsonValue& value)
    {
        if (value.type != JsonValue::Type::array) return refuse("Filter", "an array of filters");
        // Must come before the loop, which uses the item's index as the slot number.
        if (value.items.size() > size_t(AddressFilterTable::maxFilters))
            return refuse("Filter", "more than " + std::to_string(AddressFilterTable::maxFilters) + " filters");
        // Built from nothing, not from the filters in force: the array replaces the whole table,
        // and a flag that is not named is off.
        AddressFilterList list;
        for (size_t i = 0; i < value.items.size(); ++i) {
            const JsonValue& item = value.items[i];
            const std::string where = "Filter[" + std::to_string(i) + "]";
            if (item.type != JsonValue::Type::object) return refuse(where, "an object: ip and its flags");
            AddressFilter& f = list.slots[i];
            bool haveAddress = false;
            for (const auto& [key, v] : item.members) {
                if (key == "ip") {
                    std::string text;
                    if (!scalar(where + ".ip", v, text)) return false;
                    if (!f.parse(text.c_str()))
                        return refuse(where + ".ip", "an IPv4 mask, an IPv6 address or an IPv6 prefix");
                    haveAddress = true;
                    continue;
                }
                const FilterFlag* found = nullptr;
                for (const FilterFlag& ff : filterFlags)
                    if (key == ff.name) found = &ff;
                if (!found) return refuse(where + "." + key, "no such flag (private, ban, network, direct)");
                bool on = false;
                if (!flag(where + "." + key, v, on)) return false;
                if (on) f.flags |= found->bit;
            }
            // The members may come in any order, so a missing address shows only after all of them
            // are read.
            if (!haveAddress) return refuse(where + ".ip", "missing");
        }
        list.count = int32_t(value.items.size());
        changes.filters = list;
        return true;
    }

    bool mountList(const JsonValue& value)
    {
        if (value.type != JsonValue::Type::array) return refuse("Mount", "an array of mounts");
        MountSettings::List list;
        for (size_t i = 0; i < value.items.size(); ++i) {
            const JsonValue& item = value.items[i];
            const std::string where = "Mount[" + std::to_string(i) + "]";
            const JsonValue* mount = item.type == JsonValue::Type::object ? item.member("mount") : nullptr;
            const JsonValue* fallback = item.type == JsonValue::Type::object ? item.member("fallback") : nullptr;
            // Both members were found and there are exactly two, so a third, unknown one is
            // refused too.
            if (!mount || !fallback || item.members.size() != 2 || mount->type != JsonValue::Type::string ||
                fallback->type != JsonValue::Type::string)
                return refuse(where, "an object of two texts: mount and fallback");
            if (mount->text.empty() || mount->text[0] != '/') return refuse(where + ".mount", "a mount, as /live");
            // The length must stay below the capacity, which leaves room for the closing zero. A
            // longer text is refused here and not shortened.
            for (const JsonValue* text : {mount, fallback})
                if (text->text.size() >= MountEntry::textCapacity)
                    return refuse(where, "longer than " + std::to_string(MountEntry::textCapacity - 1) + " characters");
            if (!list.set(mount->text.c_str(), fallback->text.c_str()))
                return refuse(where, "more than " + std::to_string(MountSettings::capacity) + " mounts");
        }
        changes.mounts = list;
        return true;
    }

    NodeContext& node;
    const SettingsObjects objects;
};

}  // namespace

namespace {

// Order counts: the same filters listed in another order are a change. Slots past the count are
// not compared, whatever they hold.
bool sameFilters(const AddressFilterList& a, const AddressFilterList& b)
{
    if (a.count != b.count) return false;
    for (int32_t i = 0; i < a.count && i < AddressFilterTable::maxFilters; ++i) {
        const AddressFilter &x = a.slots[size_t(i)], &y = b.slots[size_t(i)];
        if (x.ip != y.ip || x.flags != y.flags || x.ip6 != y.ip6 || x.prefix6 != y.prefix6) return false;
    }
    return true;
}

// As for the filters, the same mounts in another order count as different.
bool sameMounts(const MountSettings::List& a, const MountSettings::List& b)
{
    if (a.count != b.count) return false;
    for (int32_t i = 0; i < a.count && i < MountSettings::capacity; ++i) {
        const MountEntry &x = a.entries[size_t(i)], &y = b.entries[size_t(i)];
        if (std::strcmp(x.mount, y.mount) != 0 || std::strcmp(x.fallback, y.fallback) != 0) return false;
    }
    return true;
}

}  // namespace

// The body of a refused request. "error" joins key and reason for a reader, as in "Filter[0].ip:
// missing", and is the reason alone when there is no key. The key may be the sender's own text, so
// it is recoded before it goes into the JSON.
std::string settingsRefusal(const std::string& key, const std::string& reason)
{
    const std::string shownKey = textToUtf8(key.c_str());
    JsonWriter json;
    json.openObject(nullptr);
    json.text("error", shownKey.empty() ? reason : shownKey + ": " + reason);
    json.text("key", shownKey);
    json.text("reason", reason);
    json.close();
    return json.take();
}

// Passwords are left out entirely, so a document sent back as it is does not touch them.
std::string settingsDocument(NodeContext& node)
{
    const SettingsObjects objects = node.settingsObjects();
    JsonWriter json;
    json.openObject(nullptr);
    for (SettingsSection section : plainSections) {
        json.openObject(sectionName(section));
        for (const Setting& s : settingsTable())
            if (s.section == section && !secret(s)) writeSetting(json, s, objects);
        json.close();
    }
    writeBits(json, "Server1", node.settings.allowServer1, allowBits);
    writeBits(json, "Server2", node.settings.allowServer2, allowBits);
    writeBits(json, "Notify", node.settings.notifyMask, notifyBits);

    json.openArray("Filter");
    // Works on a copy, so the count and the slots written belong together even if the table is
    // replaced meanwhile.
    const AddressFilterList filters = node.settings.filters.snapshot();
    for (int32_t i = 0; i < filters.count && i < AddressFilterTable::maxFilters; ++i) {
        const AddressFilter& f = filters.slots[size_t(i)];
        char address[AddressFilter::textCapacity];
        f.toText(address, sizeof address);
        json.openObject(nullptr);
        json.text("ip", address);
        for (const FilterFlag& ff : filterFlags) json.boolean(ff.name, (f.flags & ff.bit) != 0);
        json.close();
    }
    json.close();

    json.openArray("Mount");
    // Without a channel manager there are no mounts to read, and the array is still written,
    // empty.
    if (objects.channels) {
        const MountSettings::List mounts = objects.channels->mounts.snapshot();
        for (int32_t i = 0; i < mounts.count && i < MountSettings::capacity; ++i) {
            json.openObject(nullptr);
            json.text("mount", textToUtf8(mounts.entries[size_t(i)].mount));
            json.text("fallback", textToUtf8(mounts.entries[size_t(i)].fallback));
            json.close();
        }
    }
    json.close();
    json.close();
    return json.take();
}

// Answers 400 with the refusal, or 200 with the names of what changed and whether the settings
// were saved. A value equal to the one in force is accepted but not listed.
SettingsChange changeSettings(NodeContext& node, std::string_view body, bool json)
{
    ChangeReader reader(node);
    bool good = false;
    if (json) {
        JsonValue document;
        std::string why;
        if (JsonValue::parse(body, document, why))
            good = reader.json(document);
        else
            reader.refusal = {"", "not JSON: " + why};
    } else {
        good = reader.form(body);
    }
    if (!good) return {400, settingsRefusal(reader.refusal.key, reader.refusal.reason)};

    // Every value is good: apply them all, as the form applies its own.
    const SettingsObjects objects = node.settingsObjects();
    JsonWriter answer;
    answer.openObject(nullptr);
    answer.openArray("changed");
    for (const PlainChange& c : reader.changes.plain)
        if (applySetting(*c.setting, objects, c.value.c_str(), SettingSource::script, &node) == ApplyOutcome::changed)
            answer.text(nullptr, c.setting->key);
    const Changes& more = reader.changes;
    // Does nothing for a mask the body did not name or that already has this value. Otherwise it
    // stores the mask and adds its name to the open "changed" array, so these calls must come
    // before that array is closed.
    auto mask = [&](const char* name, std::atomic<uint32_t>& target, const std::optional<uint32_t>& value) {
        if (!value || target.load() == *value) return;
        target = *value;
        answer.text(nullptr, name);
    };
    mask("Server1", node.settings.allowServer1, more.allow1);
    mask("Server2", node.settings.allowServer2, more.allow2);
    mask("Notify", node.settings.notifyMask, more.notify);
    // Compared with the table as it is now, so a filter list sent back unchanged neither replaces
    // the table nor appears in the answer.
    if (more.filters && !sameFilters(*more.filters, node.settings.filters.snapshot())) {
        node.settings.filters.replace(*more.filters);
        answer.text(nullptr, "Filter");
    }
    if (more.mounts && objects.channels && !sameMounts(*more.mounts, objects.channels->mounts.snapshot())) {
        objects.channels->mounts.replace(*more.mounts);
        answer.text(nullptr, "Mount");
    }
    answer.close();
    node.state.wakeMaintenance();
    // Saving follows all the changes, so the file gets the complete set. A failed save does not
    // undo them: the answer is still 200, with "saved" false.
    answer.boolean("saved", node.saveSettings());
    node.host.onSettingsChanged();
    answer.close();
    return {200, answer.take()};
}
