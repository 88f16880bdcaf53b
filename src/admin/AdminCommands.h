#pragma once
// The commands of the admin web interface and the choice of page: the first
// rule that the query matches runs, and its answer is a page, a redirect, a
// playlist, the status report or nothing at all.

#include <cstddef>

#include "core/UniqueId.h"

struct AdminContext;
class NodeContext;

// Runs the rule the query names for an admitted request.
void dispatchAdminRequest(AdminContext& ctx);

// The settings form, pair by pair in query order, then its check boxes. Only
// changes the settings; the caller saves them.
void applySettingsForm(NodeContext& node, const char* query);

// A login cookie's ID: 16 bytes from the operating system's random source as
// 32 upper-case hex digits. Throws StreamException when no random bytes can be had.
void makeLoginCookieId(char (&out)[UniqueId::textCapacity]);
