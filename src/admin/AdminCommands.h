#pragma once
// The commands of the admin web interface and the choice of page: the first
// rule that the query matches runs, and its answer is a page, a redirect, a
// playlist, the status report or nothing at all.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/UniqueId.h"
#include "settings/SettingCheck.h"

struct AdminContext;
class NodeContext;
struct Setting;

// Runs the rule the query names for an admitted request.
void dispatchAdminRequest(AdminContext& ctx);

// The fields of the settings form whose values were refused (SettingCheck:
// not a number, out of range), in form order: nothing of them is applied.
struct RefusedFields {
    static constexpr int32_t capacity = 16;
    std::array<const Setting*, capacity> settings{};
    std::array<SettingCheck, capacity> checks{};
    int32_t count = 0;
};

// The settings form, pair by pair in query order, then its check boxes. Only
// changes the settings; the caller saves them. A bad value is refused, not
// applied, and listed.
RefusedFields applySettingsForm(NodeContext& node, const char* query);
// "refused=port,maxup": what the settings page shows of the refused fields.
void appendRefusedFields(const RefusedFields& refused, char* url, size_t size);

// A login cookie's ID: 16 bytes from the operating system's random source as
// 32 upper-case hex digits. Throws StreamException when no random bytes can be had.
void makeLoginCookieId(char (&out)[UniqueId::textCapacity]);
