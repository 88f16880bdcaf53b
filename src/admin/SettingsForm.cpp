// The settings form of the admin pages: each pair of the "apply" command's
// query applies the setting whose form field it names (applySetting, with the
// node's effects: a new port moves the listeners); the address filter rows
// build the filter table.

#include <cstdio>
#include <cstring>

#include "admin/AdminCommands.h"
#include "admin/QueryPairs.h"
#include "channel/ChannelManager.h"
#include "core/FixedString.h"
#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"
#include "settings/SettingsApply.h"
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
        AddressFilter& slot = filters.slots[size_t(current)];
        slot.set(0, 0);
        // An IPv4 mask, or an IPv6 address or prefix.
        slot.parse(value);
        if (slot.isUsed() && count < AddressFilterTable::maxFilters) {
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

}  // namespace

RefusedFields applySettingsForm(NodeContext& node, const char* query)
{
    RefusedFields refused;
    NodeSettings& sm = node.settings;
    const SettingsObjects objects = node.settingsObjects();
    FilterForm filters(sm.filters);

    QueryPairs<formValueCapacity> pairs(query);
    while (pairs.next()) {
        const char* v = pairs.value;
        // The filter rows are numbered; only the first seven characters of their names count.
        if (std::strncmp(pairs.name, "filt_ip", 7) == 0) {
            // A browser sends an IPv6 prefix's ":" and "/" escaped.
            filters.address(decodedFormText(v).text());
            continue;
        }
        if (const uint32_t bit = filterFlagField(pairs.name)) {
            filters.flag(bit);
            continue;
        }
        const Setting* s = settingForFormField(pairs.name);
        if (!s || s->row.widget == PageWidget::checkBox) continue;  // check boxes are read below
        SettingCheck check;
        if (applySetting(*s, objects, v, SettingSource::form, &node, &check) == ApplyOutcome::refused &&
            refused.count < RefusedFields::capacity) {
            refused.settings[size_t(refused.count)] = s;
            refused.checks[size_t(refused.count++)] = check;
        }
    }
    filters.install(sm.filters);

    // Check boxes are sent only when ticked.
    for (const Setting& s : settingsTable()) {
        if (!s.formField || s.row.widget != PageWidget::checkBox) continue;
        char key[nameCapacity];
        std::snprintf(key, sizeof key, "%s=", s.formField);
        applySettingNumber(s, objects, cmpQueryArg(query, key, "1"), SettingSource::form, &node);
    }

    auto allowMask = [query](const char* html, const char* data, const char* broadcast, const char* servent) {
        uint32_t mask = 0;
        if (cmpQueryArg(query, html, "1")) mask |= NodeSettings::allowHTML;
        if (cmpQueryArg(query, data, "1")) mask |= NodeSettings::allowData;
        if (cmpQueryArg(query, broadcast, "1")) mask |= NodeSettings::allowBroadcast;
        if (cmpQueryArg(query, servent, "1")) mask |= NodeSettings::allowServent;
        return mask;
    };
    sm.allowServer1 = allowMask("allowHTML1=", "allowData1=", "allowBroadcast1=", "allowServent1=");
    sm.allowServer2 = allowMask("allowHTML2=", "allowData2=", "allowBroadcast2=", "allowServent2=");
    return refused;
}

void appendRefusedFields(const RefusedFields& refused, char* url, size_t size)
{
    if (refused.count == 0) return;
    size_t used = std::strlen(url);
    used += size_t(std::snprintf(url + used, used < size ? size - used : 0, "&refused="));
    for (int32_t i = 0; i < refused.count && used < size; ++i)
        used += size_t(std::snprintf(url + used, size - used, "%s%s", i ? "," : "", refused.settings[size_t(i)]->formField));
}
