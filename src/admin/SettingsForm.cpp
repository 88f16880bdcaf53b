// The settings form of the admin pages: each pair of the "apply" command's
// query sets the setting whose form field it names, as the settings table
// describes it; the address filter rows build the filter table.

#include <cstring>

#include "admin/AdminCommands.h"
#include "admin/QueryPairs.h"
#include "channel/ChannelManager.h"
#include "core/FixedString.h"
#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "servent/NodeContext.h"
#include "settings/ServentManager.h"
#include "settings/SettingsTable.h"

namespace {

// A text setting of 255 characters arrives as three times as many when the
// browser escapes every byte of it.
constexpr size_t formValueCapacity = 3 * FixedString::capacity + 1;
constexpr size_t nameCapacity = queryNameCapacity;

// The address filters as the form lists them: each "filt_ip" starts a new
// filter in the slot after the counted ones, and the flag fields that follow
// it mark that filter. They are built aside and installed once the whole form
// is read: the form's other fields (the broadcast message above all) act at
// once, and every check they set off must still find the filters in force.
class FilterForm {
public:
    explicit FilterForm(const AddressFilterTable& table) : filters(table.snapshot()) { filters.count = 0; }

    void address(const char* value)
    {
        const int32_t count = filters.count;
        current = count;
        HostAddr mask;
        mask.fromIPText(value, 0);
        filters.slots[size_t(current)].set(mask.ip, 0);
        if (mask.ip != 0 && count < AddressFilterTable::maxFilters) {
            filters.count = count + 1;
            filters.slots[size_t(count + 1)].set(0, 0);
        }
    }

    void flag(uint32_t bit) { filters.slots[size_t(current)].flags |= bit; }

    void install(AddressFilterTable& table) const { table.replace(filters); }

private:
    AddressFilterList filters;
    int32_t current = 0;
};

// The flag of a filter row's check box, or 0 for another field.
uint32_t filterFlagField(const char* name)
{
    const struct {
        const char* prefix;
        uint32_t bit;
    } flags[] = {{"filt_bn", AddressFilter::flagBan},
                 {"filt_pr", AddressFilter::flagPrivate},
                 {"filt_nw", AddressFilter::flagNetwork},
                 {"filt_di", AddressFilter::flagDirect}};
    for (const auto& f : flags)
        if (std::strncmp(name, f.prefix, 7) == 0) return f.bit;
    return 0;
}

// A form value URL-decoded as a whole, then cut to what a FixedString holds.
// The value is decoded in pieces a FixedString can take, never splitting an
// escape, so a text full of escapes keeps the length its setting allows.
FixedString decodedWhole(const char* value)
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
        FixedString part = decoded(encoded);
        copyText(plain + used, sizeof plain - used, part.text());
        used = std::strlen(plain);
        at += piece;
    }
    return FixedString(plain, StringKind::Plain);
}

// One form value into its setting, converted and bounded as the table says.
void applyFormValue(const Setting& s, const SettingsObjects& objects, const char* value)
{
    switch (s.kind) {
    case SettingKind::number: {
        int32_t v = queryArgInt(value);
        setSettingNumber(s, objects, s.onForm ? s.onForm(v) : v);
        break;
    }
    case SettingKind::flag:
    case SettingKind::logBit:
        setSettingNumber(s, objects, queryArgBool(value));
        break;
    case SettingKind::text:
    case SettingKind::message:
        if (s.keepWhenEmpty && !value[0]) break;
        setSettingText(s, objects, s.formText == FormText::urlDecoded ? decodedWhole(value).text() : value);
        break;
    case SettingKind::enumeration:
        // Any other value leaves the setting as it was.
        for (const SettingChoice& c : s.choices) {
            if (std::strcmp(value, c.formValue) == 0) {
                setSettingNumber(s, objects, c.value);
                break;
            }
        }
        break;
    case SettingKind::identifier:
        break;  // never set by the form
    }
}

}  // namespace

void applySettingsForm(NodeContext& node, const char* query)
{
    ServentManager& sm = node.settings;
    ChannelManager& cm = node.channels;
    const SettingsObjects objects{&sm, &cm};
    FilterForm filters(sm.filters);

    QueryPairs<formValueCapacity> pairs(query);
    while (pairs.next()) {
        const char* v = pairs.value;
        // The filter rows are numbered; only the first seven characters of their names count.
        if (std::strncmp(pairs.name, "filt_ip", 7) == 0) {
            filters.address(v);
            continue;
        }
        if (const uint32_t bit = filterFlagField(pairs.name)) {
            filters.flag(bit);
            continue;
        }
        const Setting* s = settingForFormField(pairs.name);
        if (!s || s->row.widget == PageWidget::checkBox) continue;  // check boxes are read below
        if (settingStorage(*s, objects) == &cm.broadcastMsg) {
            // The channels this node broadcasts carry the message too.
            cm.setBroadcastMsg(decodedWhole(v).text());
            continue;
        }
        applyFormValue(*s, objects, v);
    }
    filters.install(sm.filters);

    // Check boxes are sent only when ticked.
    for (const Setting& s : settingsTable()) {
        if (!s.formField || s.row.widget != PageWidget::checkBox) continue;
        char key[nameCapacity];
        std::snprintf(key, sizeof key, "%s=", s.formField);
        setSettingNumber(s, objects, cmpQueryArg(query, key, "1"));
    }

    auto allowMask = [query](const char* html, const char* data, const char* broadcast, const char* servent) {
        uint32_t mask = 0;
        if (cmpQueryArg(query, html, "1")) mask |= ServentManager::allowHTML;
        if (cmpQueryArg(query, data, "1")) mask |= ServentManager::allowData;
        if (cmpQueryArg(query, broadcast, "1")) mask |= ServentManager::allowBroadcast;
        if (cmpQueryArg(query, servent, "1")) mask |= ServentManager::allowServent;
        return mask;
    };
    sm.allowServer1 = allowMask("allowHTML1=", "allowData1=", "allowBroadcast1=", "allowServent1=");
    sm.allowServer2 = allowMask("allowHTML2=", "allowData2=", "allowBroadcast2=", "allowServent2=");
}
