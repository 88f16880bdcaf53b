#pragma once
// The settings interface for scripts. GET /admin?cmd=settings answers every
// setting as one JSON object (passwords left out):
//
//   {"Server": {"serverPort": 7144, "autoServe": true, ...}, "Client": {...},
//    "Privacy": {...}, "Proxy": {...}, "Broadcast": {...}, "Debug": {...},
//    "Server1": {"allowHTML": true, ...}, "Server2": {...}, "Notify": {...},
//    "Filter": [{"ip": "255.255.255.255", "network": true, ...}, ...],
//    "Mount": [{"mount": "/live", "fallback": "/backup"}]}
//
// POST /admin/settings names only what changes: a JSON object of keys (as
// the settings file names them, alone or in their section's object, and the
// list sections whole), or a form body "maxBitrate=256&autoServe=No". Every
// value is checked first; one that is bad changes nothing and is answered 400
// with its key and why. The rest are applied as the settings form applies
// them (a new port moves the listeners) and saved.

#include <string>
#include <string_view>

class NodeContext;

// The document GET /admin?cmd=settings answers.
std::string settingsDocument(NodeContext& node);

struct SettingsChange {
    int status = 200;  // 200 or 400
    std::string body;  // JSON: {"changed": [...], "saved": true} or {"error": ..., "key": ..., "reason": ...}
};

// Applies a POST body (JSON when json, else a form), all or nothing, and saves.
SettingsChange changeSettings(NodeContext& node, std::string_view body, bool json);
// The body of a refusal: {"error": "key: reason", "key": ..., "reason": ...}.
std::string settingsRefusal(const std::string& key, const std::string& reason);
