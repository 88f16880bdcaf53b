/*
 * Holds the table of settings: for each one its file key, kind, default, range, form field, hook
 * and place on the settings page, plus a function that finds its storage. That function takes the
 * SettingsObjects and returns a SettingRef, a variant pointing at the live field, or monostate
 * when the owning object is absent. The accessors at the end switch on that variant, so callers
 * can treat node fields, channel fields and log bits alike. Lookups by file key, form field or
 * page position return pointers into the table, which stays fixed for the life of the program.
 */
#include "settings/SettingsTable.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "settings/ChannelSettings.h"
#include "core/LockedText.h"
#include "settings/NodeSettings.h"

namespace {

// ---- Where each setting lives --------------------------------------------------

template <typename Member>
struct MemberOwner;
// Takes the class out of a pointer-to-member type, so that field can tell from &SM::x or &CS::x
// alone which object to look in.
template <typename Owner, typename Value>
struct MemberOwner<Value Owner::*> {
    using type = Owner;
};

// A member of a class other than these two stops the build at the static_assert instead of failing
// when the setting is used.
template <typename Owner>
Owner* ownerIn(const SettingsObjects& o)
{
    if constexpr (std::is_same_v<Owner, NodeSettings>)
        return o.node;
    else {
        static_assert(std::is_same_v<Owner, ChannelSettings>);
        return o.channels;
    }
}

// The member's type picks the variant's alternative, and with it the branch the accessors take
// later.
template <typename T>
SettingRef refTo(T& value)
{
    return &value;
}

// Each member gets its own instance, a plain function with no state, so a row can store its
// address. The owner is looked up at each call, which lets one table serve different sets of
// objects.
template <auto Member>
SettingRef field(const SettingsObjects& o)
{
    auto* owner = ownerIn<typename MemberOwner<decltype(Member)>::type>(o);
    if (!owner) return std::monostate{};
    return refTo(owner->*Member);
}

// The log mask and pause switch are this node's log gate.
template <uint32_t Bit>
SettingRef logBit(const SettingsObjects& o)
{
    // The log flags share one mask, so the reference carries the bit as well as the address;
    // reading or writing one flag leaves the others alone.
    if (!o.node) return std::monostate{};
    return MaskBit{&o.node->logGate.mask, Bit};
}

SettingRef logPaused(const SettingsObjects& o)
{
    if (!o.node) return std::monostate{};
    return &o.node->logGate.pauseLog;
}

// ---- What a change sets off ------------------------------------------------------

void moveListeners(SettingEffects& e, SettingSource, bool changed)
{
    // finish calls the hook for unchanged values too; without this test, reading the same port
    // again would restart the listeners.
    if (changed) e.restartListeners();
}
// Read again from the file, the address follows even an unchanged forceIP:
// peers may have reported another one since.
void followForcedAddress(SettingEffects& e, SettingSource, bool) { e.forcedAddressChanged(); }
// Only the admin form hands the message to the channels already broadcasting;
// set from the file or the front end it reaches the next broadcast.
void passMessageToBroadcasts(SettingEffects& e, SettingSource from, bool)
{
    // Unlike moveListeners this ignores changed, so sending the same message again from the form
    // passes it on once more. A script counts as the form here.
    if (from == SettingSource::form || from == SettingSource::script) e.broadcastMessageChanged();
}

// ---- The bounds ----------------------------------------------------------------

// Compared unsigned, so a negative interval is left alone.
int32_t relayBroadcastMinimum(int32_t v) { return uint32_t(v) < 30 ? 30 : v; }
// A query more often than every five minutes is raised to five minutes; 0 stays "never".
int32_t autoQueryMinimum(int32_t v) { return v >= 1 && v <= 299 ? 300 : v; }
// Compared unsigned, so negative values become 2 as well.
int32_t relayKeepAtMostTwo(int32_t v) { return uint32_t(v) > 2 ? 2 : v; }
// Tests a range, not a list, so it relies on the proxy constants from proxyHttp to proxySocks5
// having no gaps. A new type outside that range would be turned into proxyNone.
int32_t knownProxyTypeOrNone(int32_t v)
{
    return v >= NodeSettings::proxyHttp && v <= NodeSettings::proxySocks5 ? v : NodeSettings::proxyNone;
}

// ---- Names and page choices ----------------------------------------------------

constexpr SettingChoice authTypes[] = {
    {NodeSettings::authCookie, "cookie", "cookie", "Cookies<br>"},
    {NodeSettings::authHttpBasic, "http-basic", "http", "Basic HTTP"},
};
constexpr SettingChoice cookieLifetimes[] = {
    {0, "session", "session", "End of session<br>"},
    {1, "never", "never", "Never"},
};
// No file names here: proxyType is a number row, so the file holds the digits and these entries
// give the page its labels and checkSettingValue its list of allowed values.
constexpr SettingChoice proxyTypes[] = {
    {NodeSettings::proxyNone, nullptr, "0", "No Proxy"},  {NodeSettings::proxyHttp, nullptr, "1", "HTTP/1.1"},
    {NodeSettings::proxySocks4, nullptr, "2", "SOCKS4"},  {NodeSettings::proxySocks4a, nullptr, "3", "SOCKS4a"},
    {NodeSettings::proxySocks5, nullptr, "4", "SOCKS5"},
};
// This list and the two below label flags on the page. applySetting reads a flag as a boolean and
// does not consult them.
constexpr SettingChoice nodeModes[] = {{0, nullptr, "0", "<i>Normal</i>"}, {1, nullptr, "1", "<i>Root</i>"}};
constexpr SettingChoice onOff[] = {{1, nullptr, "1", "On"}, {0, nullptr, "0", "Off"}};
constexpr SettingChoice yesNo[] = {{1, nullptr, "1", "Yes"}, {0, nullptr, "0", "No"}};

// ---- The table -----------------------------------------------------------------

constexpr Setting number(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&), int32_t def)
{
    return Setting{section, key, SettingKind::number, f, def};
}
// The default becomes 0 or 1 because applySettingDefaults writes flags through setSettingNumber,
// like numbers.
constexpr Setting flag(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&), bool def)
{
    return Setting{section, key, SettingKind::flag, f, def ? 1 : 0};
}
// A text's default goes into defaultText; the numeric default is not used for this kind.
constexpr Setting text(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&),
                       const char* def = "")
{
    Setting s{section, key, SettingKind::text, f};
    s.defaultText = def;
    return s;
}
// Takes no default: applySettingDefaults clears a message instead of storing an empty plain text.
constexpr Setting message(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&))
{
    return Setting{section, key, SettingKind::message, f};
}
// generated decides what the defaults do: broadcastID gets a fresh identifier, networkID is
// cleared.
constexpr Setting identifier(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&),
                             bool generated)
{
    Setting s{section, key, SettingKind::identifier, f};
    s.generatedDefault = generated;
    return s;
}
// The names are required here, since applySetting accepts a value for this kind only by finding it
// among them.
constexpr Setting enumeration(SettingsSection section, const char* key, SettingRef (*f)(const SettingsObjects&),
                              int32_t def, std::span<const SettingChoice> names)
{
    return Setting{section, key, SettingKind::enumeration, f, def}.named(names);
}
// The default is 0, so a log flag is off until the file, the form or another source turns it on.
constexpr Setting logFlag(const char* key, SettingRef (*f)(const SettingsObjects&))
{
    return Setting{SettingsSection::debug, key, SettingKind::logBit, f, 0};
}

using SM = NodeSettings;
using CS = ChannelSettings;
using enum SettingsSection;
using B = SettingsBox;
using W = PageWidget;
constexpr FormText decoded = FormText::urlDecoded;
constexpr int32_t anyMore = INT32_MAX;  // a range open upwards

// A row's position is its settingIndex, so inserting or moving rows renumbers those after it.
// Position also settles ties: the lookups return the first match, so file keys, form fields and
// page places need to be unique. The numbers given to page order the rows within a box and need
// not follow the table. Without applied, a change is stored and sets nothing off; loaded bounds
// what the file or a script gives, formBound what the form gives.
const Setting table[] = {
    number(server, "serverPort", field<&SM::serverPort>, SM::defaultPort)
        .within(1, 65534, OutOfRange::keepCurrent)  // the second listener takes the port above
        .form("port")
        .applied(moveListeners)
        .page(B::server, 3, "ポート"),
    flag(server, "autoServe", field<&SM::autoServe>, true).form("serveractive"),
    text(server, "forceIP", field<&SM::forceIP>).form("forceip").applied(followForcedAddress),
    flag(server, "isRoot", field<&SM::isRoot>, false).form("root").named(nodeModes).page(B::server, 5, "Mode", W::radio),
    number(server, "maxBitrate", field<&SM::maxBitrate>, 128)
        .within(0, anyMore)
        .form("maxup")
        .page(B::relay, 2, "最大 送信バンド幅 [640] (Kbits/s)", W::text, 5),
    number(server, "maxStreams", field<&SM::maxStreams>, 0)
        .within(0, anyMore)
        .form("maxstream")
        .page(B::relay, 0, "最大 送信総ストリーム数 [12]", W::text, 5),
    number(server, "maxStreamsPerChannel", field<&CS::maxStreamsPerChannel>, 0)
        .within(0, anyMore)
        .form("maxlisten")
        .page(B::relay, 1, "最大 1チャンネルあたりの送信数 [8]", W::text, 5),
    number(server, "maxEncoderRateFactor", field<&CS::maxEncoderRateFactor>, CS::defaultEncoderRateFactor)
        .within(0, 1000, OutOfRange::useBound)  // 0: no cap
        .form("maxencrate")
        .page(B::server, 6, "Max. Encoder Rate (x bitrate, 0 = off) [8]", W::text, 5),
    flag(server, "icyHttpStatus", field<&SM::icyHttpStatus>, false)
        .form("icyhttp")
        .named(yesNo)
        .page(B::server, 7, "ICY Answers as HTTP/1.0", W::radio),
    number(server, "maxIncoming", field<&SM::maxIncoming>, 6)
        .within(0, anyMore)
        .form("maxin")
        .page(B::network, 1, "最大 受け入れ接続数 [12]", W::text, 5),
    number(server, "maxIncomingPerHost", field<&SM::maxIncomingPerHost>, SM::defaultMaxIncomingPerHost)
        .within(0, 32, OutOfRange::useBound)  // 0: no limit; at most the slot count
        .form("maxinhost")
        .page(B::network, 5, "Max. Incoming per Host [8]", W::text, 5),
    number(server, "maxServents", field<&SM::maxServents>, SM::defaultMaxServents)
        .within(1, SM::maxServentsLimit, OutOfRange::useBound)
        .form("maxservents")
        .page(B::network, 6, "Max. Servents (from the next start) [32]", W::text, 5),
    number(server, "maxOutgoing", field<&SM::maxOutgoing>, 3)
        .within(0, anyMore)
        .form("maxout")
        .page(B::network, 0, "最大 外向き接続数 [3]", W::text, 5),
    number(server, "maxTryout", field<&SM::maxTryout>, 10)
        .within(0, anyMore)
        .form("maxtry")
        .page(B::network, 2, "最大 試行接続数 [5]", W::text, 5),
    number(server, "minConnected", field<&SM::minConnected>, 3)
        .within(0, anyMore)
        .form("minconn")
        .page(B::network, 3, "最少 維持接続数 [3]", W::text, 5),
    number(server, "maxPreviewTime", field<&SM::maxPreviewTime>, 300)
        .within(0, anyMore)
        .form("max_pr_time")
        .page(B::relay, 3, "Preview Time (sec)", W::text, 5),
    number(server, "maxPreviewWait", field<&SM::maxPreviewWait>, 300)
        .within(0, anyMore)
        .form("max_pr_wait")
        .page(B::relay, 4, "Preview Wait (sec)", W::text, 5),
    number(server, "playerBacklog", field<&SM::playerBacklog>, SM::defaultPlayerBacklog)
        .within(0, SM::maxPlayerBacklog, OutOfRange::useBound)
        .form("playerbacklog")
        .page(B::relay, 5, "Player Backlog (sec) [8]", W::text, 5),
    number(server, "serventBandwidth", field<&SM::serventBandwidth>, 1000)
        .within(0, anyMore)
        .form("servbw")
        .page(B::network, 4, "Max. Bandwidth/Conn. (bits/s)", W::text, 8),
    number(server, "firewallTimeout", field<&SM::firewallTimeout>, 30).within(0, anyMore),
    flag(server, "forceNormal", field<&SM::forceNormal>, false),
    message(server, "rootMsg", field<&SM::rootMsg>).form("pcmsg", decoded).page(B::rootMode, 0, "Message", W::text, 50),
    enumeration(server, "authType", field<&SM::authType>, SM::authCookie, authTypes)
        .form("auth")
        .page(B::authentication, 0, "HTML Authentication", W::radio),
    enumeration(server, "cookiesExpire", field<&SM::cookiesPersist>, 0, cookieLifetimes)
        .form("expire")
        .page(B::authentication, 1, "Cookies Expire", W::radio),
    identifier(server, "networkID", field<&SM::networkID>, false),
    text(server, "accessLog", field<&SM::accessLog>),

    flag(client, "autoConnect", field<&SM::autoConnect>, true)
        .form("clientactive")
        .named(onOff)
        .page(B::client, 0, "自動接続", W::radio),
    text(client, "lookupHost", field<&SM::lookupHost>, SM::defaultLookupHost)
        .form("lookup", decoded)
        .page(B::client, 1, "Lookup Host"),
    number(client, "tryoutDelay", field<&SM::tryoutDelay>, 10).within(0, anyMore),
    number(client, "refreshHTML", field<&SM::refreshHTML>, 5)
        .within(0, anyMore)
        .form("refresh")
        .page(B::client, 3, "HTML 更新間隔 (sec)", W::text, 5),
    number(client, "relayBroadcast", field<&SM::relayBroadcast>, 300).loaded(relayBroadcastMinimum),
    number(client, "minBroadcastTTL", field<&CS::minBroadcastTTL>, 1),
    number(client, "maxBroadcastTTL", field<&CS::maxBroadcastTTL>, 7),
    number(client, "pushTries", field<&CS::pushTries>, 5).within(0, anyMore),
    number(client, "pushTimeout", field<&CS::pushTimeout>, 60).within(0, anyMore),
    number(client, "maxPushHops", field<&CS::maxPushHops>, 8).within(0, anyMore),
    number(client, "autoQuery", field<&CS::autoQuery>, 0).loaded(autoQueryMinimum),
    number(client, "queryTTL", field<&SM::queryTTL>, 7),
    number(client, "bumpskips", field<&CS::bumpskips>, 50).within(0, anyMore),
    number(client, "autoRelayKeep", field<&SM::autoRelayKeep>, 2)
        .loaded(relayKeepAtMostTwo)
        .form("relaymode")
        .page(B::client, 5, "Relay Mode Type", W::text, 5),
    flag(client, "autoIDLEkill", field<&SM::autoIDLEkill>, false)
        .form("idlekill")
        .named(yesNo)
        .page(B::client, 4, "IDLE Clear", W::radio),

    text(privacy, "password", field<&SM::password>)
        .readAlsoAs("icyPassword")
        .form("passnew")
        .keptWhenEmpty()
        .page(B::server, 0, "パスワード", W::password, 10),
    number(privacy, "maxUptime", field<&CS::maxUptime>, 0).within(0, anyMore),

    number(proxy, "proxyType", field<&SM::proxyType>, SM::proxyNone)
        .form("proxytype")
        .formBound(knownProxyTypeOrNone)
        .named(proxyTypes)
        .page(B::proxy, 0, "Proxy Type", W::select),
    text(proxy, "proxyHost", field<&SM::proxyHost>).form("proxyhost").page(B::proxy, 1, "Proxy Host"),
    number(proxy, "proxyPort", field<&SM::proxyPort>, -1)
        .within(-1, 65535)  // -1: the proxy type's own port
        .form("proxyport")
        .page(B::proxy, 2, "Proxy Port", W::text, 5),
    flag(proxy, "proxyAuthenticate", field<&SM::proxyAuthenticate>, false)
        .form("proxyauthenticate")
        .page(B::proxy, 4, "Active Authentication?", W::checkBox),
    text(proxy, "proxyLogin", field<&SM::proxyLogin>).form("proxylogin").page(B::proxy, 5, "Login"),
    text(proxy, "proxyPass", field<&SM::proxyPass>)
        .form("proxypass")
        .keptWhenEmpty()
        .page(B::proxy, 6, "Password", W::password),

    number(broadcast, "broadcastMsgInterval", field<&CS::broadcastMsgInterval>, 10).within(0, anyMore),
    message(broadcast, "broadcastMsg", field<&CS::broadcastMsg>)
        .form("djmsg", decoded)
        .applied(passMessageToBroadcasts)
        .page(B::server, 1, "DJ メッセージ"),
    number(broadcast, "icyMetaInterval", field<&CS::icyMetaInterval>, 8192)
        .within(0, 16384, OutOfRange::useBound)
        .form("icymeta")
        .page(B::server, 4, "ICY MetaInterval", W::text, 5),
    identifier(broadcast, "broadcastID", field<&CS::broadcastID>, true),
    number(broadcast, "deadHitAge", field<&CS::deadHitAge>, 600)
        .within(0, anyMore)
        .form("deadhitage")
        .page(B::client, 2, "Dead Hit Age (sec)", W::text, 5),
    number(broadcast, "forceReadDelay", field<&CS::forceReadDelay>, 0).within(0, anyMore),

    logFlag("logDebug", logBit<LogSwitches::debugBit>).form("logDebug").page(B::log, 0, "Debug", W::checkBox),
    logFlag("logErrors", logBit<LogSwitches::errorsBit>).form("logErrors").page(B::log, 1, "Errors", W::checkBox),
    logFlag("logNetwork", logBit<LogSwitches::networkBit>).form("logNetwork").page(B::log, 2, "Network", W::checkBox),
    logFlag("logChannel", logBit<LogSwitches::channelBit>).form("logChannel").page(B::log, 3, "Channels", W::checkBox),
    flag(debug, "pauseLog", logPaused, false),
    number(debug, "idleSleepTime", field<&SM::idleSleepTime>, 10).within(0, anyMore),
    flag(debug, "useFlowControl", field<&SM::useFlowControl>, true),
    flag(debug, "ignoreRootMsg", field<&SM::ignoreRootMsg>, false),
};

}  // namespace

const char* sectionName(SettingsSection section)
{
    // Indexed by the enumerator's value, so the names must stand in the order SettingsSection
    // declares its six sections. A new section needs its name at the matching place.
    static constexpr std::array<const char*, 6> names = {"Server", "Client", "Privacy", "Proxy", "Broadcast", "Debug"};
    return names[size_t(section)];
}

std::span<const Setting> settingsTable() { return table; }

// Adding a row beyond maxSettings fails the build here, which keeps every settingIndex below that
// limit.
static_assert(std::size(table) <= maxSettings);

// Works by address, so s must be a reference to a row of the table itself. A copied Setting has no
// valid index.
size_t settingIndex(const Setting& s) { return size_t(&s - table); }

// Matches without regard to case and accepts the older or alternative spelling as well:
// "icypassword" finds the password row. Null for an unknown or null key.
const Setting* settingForFileKey(const char* key)
{
    // Every line of the file is looked up: a sorted index of both spellings
    // takes a handful of comparisons instead of one per entry. The sort is
    // stable, so where two entries share a spelling the earlier one still wins.
    struct Spelling {
        const char* text;
        const Setting* setting;
    };
    // Built on the first call and shared from then on; the language makes that first build safe
    // when several threads arrive together. The entries point into table and copy no strings.
    static const std::vector<Spelling> index = [] {
        std::vector<Spelling> list;
        for (const Setting& s : table) {
            list.push_back({s.key, &s});
            if (s.alsoReadAs) list.push_back({s.alsoReadAs, &s});
        }
        // Must order exactly as the lower_bound below compares; with a case-sensitive sort the
        // binary search could miss keys that are there.
        std::stable_sort(list.begin(), list.end(),
                         [](const Spelling& a, const Spelling& b) { return strcasecmp(a.text, b.text) < 0; });
        return list;
    }();
    if (!key) return nullptr;
    auto found = std::lower_bound(index.begin(), index.end(), key,
                                  [](const Spelling& s, const char* k) { return strcasecmp(s.text, k) < 0; });
    // lower_bound gives the first spelling not less than the key, which need not be equal.
    // "maxUploads" lands on "maxUptime", so the equality test is what turns it into null.
    return found != index.end() && strcasecmp(found->text, key) == 0 ? found->setting : nullptr;
}

// Case matters here, unlike for file keys. Rows without a form field are skipped before the
// comparison; name itself must not be null, as strcmp requires.
const Setting* settingForFormField(const char* name)
{
    for (const Setting& s : table)
        if (s.formField && std::strcmp(name, s.formField) == 0) return &s;
    return nullptr;
}

// The places in a box may have gaps, such as 3 in the proxy box, and those return null. A caller
// walking a box by order can't take the first null as its end.
const Setting* settingAtRow(SettingsBox box, int order)
{
    for (const Setting& s : table)
        if (s.row.box == box && s.row.order == order) return &s;
    return nullptr;
}

// Writes the fields directly, so no hook runs and no range is checked: a row's default has to be
// valid by itself. Values already stored are overwritten.
void applySettingDefaults(const SettingsObjects& objects, SystemServices& sys)
{
    for (const Setting& s : table) {
        // Rows whose object is absent are skipped, so the node and the channels can be given their
        // defaults in separate calls. The unchecked uses of the reference below depend on this
        // test.
        if (std::holds_alternative<std::monostate>(s.field(objects))) continue;
        switch (s.kind) {
        case SettingKind::text:
            setSettingText(s, objects, s.defaultText);
            break;
        case SettingKind::message:
            std::get<LockedText*>(s.field(objects))->clear();  // empty, of no kind yet
            break;
        case SettingKind::identifier:
            if (s.generatedDefault)
                settingIdentifier(s, objects)->generate(sys);
            else
                settingIdentifier(s, objects)->clear();
            break;
        // Numbers, flags, log bits and enumerations all keep their default as a number. For the
        // log flags this clears their four bits in the mask one after another.
        default:
            setSettingNumber(s, objects, s.defaultNumber);
            break;
        }
    }
}

// Gives 0 as well for a text, an identifier or an absent object, so a 0 alone doesn't tell whether
// there is a number behind the row.
int32_t settingNumber(const Setting& s, const SettingsObjects& objects)
{
    SettingRef ref = s.field(objects);
    // Relaxed is enough for one independent value, but it gives no order between settings: a
    // reader may see a new value of one and still the old value of another.
    if (auto* v = std::get_if<std::atomic<int32_t>*>(&ref)) return (*v)->load(std::memory_order_relaxed);
    if (auto* v = std::get_if<std::atomic<uint16_t>*>(&ref)) return (*v)->load(std::memory_order_relaxed);
    if (auto* v = std::get_if<std::atomic<bool>*>(&ref)) return (*v)->load(std::memory_order_relaxed) ? 1 : 0;
    if (auto* v = std::get_if<MaskBit>(&ref)) return (v->mask->load(std::memory_order_relaxed) & v->bit) ? 1 : 0;
    return 0;
}

// The field's type decides what is kept: a bool takes anything but 0 as true, and a 16-bit field
// keeps the low 16 bits, so 65536 would become 0. Ranges have to be checked before this call. A
// row without a numeric field is left alone.
void setSettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value)
{
    SettingRef ref = s.field(objects);
    if (auto* v = std::get_if<std::atomic<int32_t>*>(&ref))
        (*v)->store(value, std::memory_order_relaxed);
    else if (auto* v = std::get_if<std::atomic<uint16_t>*>(&ref))
        (*v)->store(uint16_t(value), std::memory_order_relaxed);
    else if (auto* v = std::get_if<std::atomic<bool>*>(&ref))
        (*v)->store(value != 0, std::memory_order_relaxed);
    else if (auto* v = std::get_if<MaskBit>(&ref)) {
        // Set and cleared in one atomic step, so a change to another log flag at the same moment
        // isn't lost, as it could be with a separate load and store.
        if (value)
            v->mask->fetch_or(v->bit, std::memory_order_relaxed);
        else
            v->mask->fetch_and(~v->bit, std::memory_order_relaxed);
    }
}

// Returns a copy, which stays as it is when the setting changes later. Empty for a row that holds
// no text or whose object is absent.
FixedString settingText(const Setting& s, const SettingsObjects& objects)
{
    SettingRef ref = s.field(objects);
    if (auto* v = std::get_if<LockedText*>(&ref)) return (*v)->get();
    return FixedString();
}

// Null is stored as an empty text. The text is marked Plain, so anything URL-encoded must be
// decoded before it gets here.
void setSettingText(const Setting& s, const SettingsObjects& objects, const char* text)
{
    if (!text) text = "";
    SettingRef ref = s.field(objects);
    if (auto* v = std::get_if<LockedText*>(&ref)) (*v)->set(text, StringKind::Plain);
}

// Points at the live identifier, not a copy: writing through it changes the setting without
// running a hook. Null when the row is of another kind or its object is absent.
UniqueId* settingIdentifier(const Setting& s, const SettingsObjects& objects)
{
    SettingRef ref = s.field(objects);
    auto* v = std::get_if<UniqueId*>(&ref);
    return v ? *v : nullptr;
}

// The address identifies the storage, not the setting: the four log flags all return the same
// mask.
const void* settingStorage(const Setting& s, const SettingsObjects& objects)
{
    SettingRef ref = s.field(objects);
    // A MaskBit is no pointer itself, so the visit below would answer null for it; its mask is
    // taken out first.
    if (auto* v = std::get_if<MaskBit>(&ref)) return v->mask;
    // The remaining alternatives are pointers, returned as they are, or monostate, which gives
    // null.
    return std::visit(
        [](auto& p) -> const void* {
            if constexpr (std::is_pointer_v<std::decay_t<decltype(p)>>)
                return p;
            else
                return nullptr;
        },
        ref);
}

// Null means the row has no choices at all. A stored number that matches none of them gives the
// first entry, so the order of a choice list matters: for proxyTypes that fallback is "No Proxy".
const SettingChoice* currentChoice(const Setting& s, const SettingsObjects& objects)
{
    if (s.choices.empty()) return nullptr;
    int32_t value = settingNumber(s, objects);
    for (const SettingChoice& c : s.choices)
        if (c.value == value) return &c;
    return &s.choices.front();
}
