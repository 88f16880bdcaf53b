/*
 * Puts a new node's settings at their defaults, and gathers the proxy fields into one
 * ProxySettings by value, so a connection being set up is unaffected by later changes to them.
 */
#include "settings/NodeSettings.h"

#include <atomic>

#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "settings/SettingsTable.h"

NodeSettings::NodeSettings(SystemServices& sys)
{
    filters.clear();
    allowServer1 = 0xFF;
    allowServer2 = allowBroadcast;
    notifyMask = 0xFFFF;

    // Every plain setting from the settings table (the log mask and pause
    // switch included), then the tunables the file does not keep.
    applySettingDefaults(SettingsObjects{this, nullptr}, sys);
    gnutellaMode = false;
    requestDeadline = defaultRequestDeadline;

    setDefaultFilters();
}

ProxySettings NodeSettings::proxySettings() const
{
    // The type is handed over as a bare number, so both sets of constants must agree; renumbering
    // one alone stops the build here.
    static_assert(int32_t(proxyHttp) == ProxySettings::http && int32_t(proxySocks4) == ProxySettings::socks4 &&
                  int32_t(proxySocks4a) == ProxySettings::socks4a && int32_t(proxySocks5) == ProxySettings::socks5);
    ProxySettings s;
    s.type = proxyType.load(std::memory_order_relaxed);
    copyText(s.host, proxyHost.get().text());
    s.port = proxyPort.load(std::memory_order_relaxed);
    s.authenticate = proxyAuthenticate.load(std::memory_order_relaxed);
    copyText(s.login, proxyLogin.get().text());
    copyText(s.pass, proxyPass.get().text());
    return s;
}
