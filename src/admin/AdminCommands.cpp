/*
 * Turns the query of an admin request into one action or page. The dispatcher takes the first row
 * of a fixed table that matches the query, refuses a changing request that comes from another
 * site, and calls the row's handler. Handlers share one AdminContext: they read arguments from its
 * query, act on the node, and then write an answer to its output or leave a target in
 * ctx.redirect, which the dispatcher sends after the handler has returned. Commands on several
 * items read numbered marks such as c3=1, or repeated pairs. Login cookie identifiers are made
 * here too, from the system's random source.
 */
#include "admin/AdminCommands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include "core/AppHost.h"
#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/AdminRequest.h"
#include "admin/HtmlWriter.h"
#include "admin/QueryPairs.h"
#include "admin/JsonStatus.h"
#include "admin/MetricsPage.h"
#include "admin/SettingsInterface.h"
#include "admin/XmlStatus.h"
#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/FixedString.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/StatCounters.h"
#include "core/Stream.h"
#include "core/TextUtil.h"
#include "core/Version.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "servent/RequestReply.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingsTable.h"
#include "servent/ServentTable.h"
#include "stream/StreamSession.h"

namespace {

constexpr size_t valueCapacity = queryValueCapacity;

constexpr int32_t commandPauseMs = 500;  // lets stopped threads finish before the page shows them



// Tells whether the item with this number was ticked: for 3 it looks for "c3=" with the value 1.
// The "=" belongs to the key, so that item 1 is not taken for item 12.
bool selected(const char* query, int32_t number)
{
    // The longest int takes 11 characters, so "c", the number, "=" and the final zero need at most
    // 14.
    char key[16];
    std::snprintf(key, sizeof key, "c%d=", int(number));
    return cmpQueryArg(query, key, "1");
}

// The value after name in the query, up to the next "&", cut to valueCapacity.
bool queryValue(const char* query, const char* name, char (&out)[valueCapacity])
{
    const char* at = getQueryArg(query, name);
    // Without the argument out stays untouched, so a caller may read it only after a true result.
    if (!at) return false;
    size_t length = std::strcspn(at, "&");
    // One place is kept for the final zero. A value that is too long is cut without notice and
    // still counts as found.
    if (length > sizeof out - 1) length = sizeof out - 1;
    std::memcpy(out, at, length);
    out[length] = 0;
    return true;
}

// Only stores the target; the dispatcher sends it later. A handler that writes its own answer must
// not call this, or a second answer would follow the first.
void setRedirect(AdminContext& ctx, const char* target) { copyText(ctx.redirect, target); }

// Where the browser goes after a save: back to the settings page, which says
// so when the settings could not be written (the log has the reason).
const char* saveAll(NodeContext& node)
{
    return node.saveSettings() ? "/admin?page=settings" : "/admin?page=settings&saved=no";
}

// Blocks the thread that serves this request, so call it after the stop or start calls and before
// the target is set for the browser.
void pauseForThreads(NodeContext& node) { node.sys.sleep(commandPauseMs); }

// ---- Commands without channels ------------------------------------------------

// A command that has nowhere to send the browser still answers: it goes back to
// the index page, as the other commands without a page of their own do.
constexpr const char* fallbackTarget = "/admin?page=index";

void runRedirect(AdminContext& ctx)
{
    char raw[valueCapacity];
    // A missing argument and an empty one are treated alike.
    if (!queryValue(ctx.query, "url=", raw) || !raw[0]) {
        setRedirect(ctx, fallbackTarget);
        return;
    }
    // Decoding comes after queryValue has cut at "&", so an "&" that first appears through
    // decoding remains part of the address.
    FixedString url = decoded(raw);
    if (!findNoCase(url.text(), "http://") && std::strlen(url.text()) + 7 <= size_t(FixedString::capacity)) {
        char withScheme[FixedString::capacity + 1];
        std::snprintf(withScheme, sizeof withScheme, "http://%s", url.text());
        url.set(withScheme, StringKind::Plain);
    }
    // The address ends up inside an attribute, so it is escaped like every outside text.
    url.recode(StringKind::Html);
    // Both fields must be set before writePageHeader, which is handed the page. This handler
    // writes a page of its own and leaves ctx.redirect empty on this path.
    ctx.page.refreshURL = url;
    ctx.page.refresh = 0;
    writePageHeader(ctx.out, ctx.page);
    ctx.page.tag("h3", "%s", "Please wait...");
    ctx.page.closeElement();
    ctx.page.closeElement();
}

void runViewXml(AdminContext& ctx) { writeXmlStatus(ctx.node, ctx.out); }
void runViewJson(AdminContext& ctx) { writeJsonStatus(ctx.node, ctx.out); }

void writeJsonAnswer(Stream& out, const char* status, const std::string& document)
{
    out.writeLine("%s", status);
    out.writeLine("%s %s", headerServer, velmorayAgent);
    out.writeLine("%s %s", headerContentType, "application/json; charset=utf-8");
    out.writeLine("%s %s", headerCacheControl, "no-cache");
    // No length is announced, so the client takes the closing of the connection as the end of the
    // document. The empty line after this one ends the headers and has to come before the body.
    out.writeLine("%s", "Connection: close");
    out.writeLine("%s", "");
    out.write(document.data(), int32_t(document.size()));
}

// The settings interface for scripts: GET answers every setting, POST
// (to /admin/settings) changes those its body names.
void runSettings(AdminContext& ctx)
{
    if (!ctx.post) {
        writeJsonAnswer(ctx.out, httpStatusOk, settingsDocument(ctx.node));
        return;
    }
    constexpr long long largestBody = 64 * 1024;
    // Checked before anything is allocated or read, because the body buffer takes its size from
    // this number. A body of exactly 65536 bytes is accepted, one of 65537 is refused. A negative
    // length means that the request gave none.
    if (ctx.contentLength < 0 || ctx.contentLength > largestBody || !ctx.in) {
        const char* why = ctx.contentLength < 0 ? "the request names no Content-Length" : "a body larger than 64 KB";
        writeJsonAnswer(ctx.out, httpStatusBadRequest, settingsRefusal("", why));
        return;
    }
    std::string body(size_t(ctx.contentLength), '\0');
    // An empty body skips the read but still goes to changeSettings, which decides the answer.
    if (!body.empty()) ctx.in->read(body.data(), int32_t(body.size()));
    const SettingsChange change = changeSettings(ctx.node, body, ctx.jsonBody);
    // Any status other than 200 reaches the client as a bad request; the text from changeSettings
    // explains it in both cases.
    writeJsonAnswer(ctx.out, change.status == 200 ? httpStatusOk : httpStatusBadRequest, change.body);
}
void runMetrics(AdminContext& ctx) { writeMetrics(ctx.node, ctx.out); }

void runClearLog(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    node.sys.log().clear();
    setRedirect(ctx, "/admin?page=viewlog");
}

void runSave(AdminContext& ctx)
{
    setRedirect(ctx, saveAll(ctx.node));
}

// Back to the settings page, which names the values it did not take and
// says when the settings could not be written.
void runApply(AdminContext& ctx)
{
    // The order matters: the form is applied first, so that the save writes the new values.
    // Refused fields do not stop the save; the other values are kept and the refused ones are only
    // named in the target.
    NodeContext& node = ctx.node;
    const RefusedFields refused = applySettingsForm(ctx.node, ctx.query);
    node.state.wakeMaintenance();
    // A local copy is needed because saveAll returns a constant text, while the refused fields are
    // appended to the target.
    char next[AdminContext::redirectCapacity];
    copyText(next, saveAll(ctx.node));
    appendRefusedFields(refused, next, sizeof next);
    node.host.onSettingsChanged();
    setRedirect(ctx, next);
}

void runStopServents(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // The pair may be repeated: "index=2&index=5" stops rows 2 and 5.
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (!pairs.is("index")) continue;
        node.servents.stopRow(queryArgInt(pairs.value));
    }
    setRedirect(ctx, "/admin?page=connections");
}

void runClear(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // The pairs are handled one after another, so a single request can empty several caches and
    // the counters as well.
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("hostcache")) {
            node.state.hostCache.forgetHostsOfType(hostServent);
        } else if (pairs.is("channelcache")) {
            node.state.hostCache.forgetHostsOfType(hostChannel);
        } else if (pairs.is("streamcache")) {
            node.state.hostCache.forgetHostsOfType(hostStream);
        } else if (pairs.is("packets")) {
            // Counters 1 to 37 are the packet counts; the socket byte counts stay.
            StatCounters& counters = node.sys.stats();
            // The counters can only be added to, so each gets the unsigned complement of its
            // total: at 5 it gets 2^64 - 5 and the sum wraps round to 0. A packet counted between
            // the read and the add is not lost, as the subtraction covers just the total that was
            // read.
            for (int i = 1; i <= 37; ++i) counters.add(i, uint64_t(0) - counters.total(i));
            node.state.clearAgentVersions();
        }
    }
    setRedirect(ctx, "/admin?page=index");
}

void runUpgrade(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    char update[128];  // the update address's capacity
    copyText(update, node.state.updateURL.get().text());
    // With no update address known there is nowhere to go, so the browser returns to the index
    // page.
    if (!update[0]) {
        setRedirect(ctx, fallbackTarget);
        return;
    }
    char target[AdminContext::redirectCapacity];
    // The browser is sent back to this node's own redirect command, which then shows the waiting
    // page that leads on to the update address. That makes two steps: this answer, then
    // runRedirect.
    std::snprintf(target, sizeof target, "/admin?cmd=redirect&url=%s", update);
    setRedirect(ctx, target);
}

void runConnect(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // Rows are stopped only if the query has "stop"; otherwise the command just goes back to the
    // connections page. Row numbers are matched to c0, c1 and so on, up to the current row count.
    if (hasQueryText(ctx.query, "stop"))
        for (int32_t i = 0; i < node.servents.rowCount(); ++i)
            if (selected(ctx.query, i)) node.servents.stopRow(i);
    setRedirect(ctx, "/admin?page=connections");
}

void runShutdown(AdminContext& ctx)
{
    // The countdown is set before maintenance is woken, so that the woken thread finds it. No
    // answer is written and no target set here, unlike showShutdown, which starts at 3 and writes
    // a page.
    ctx.node.state.shutdownCountdown = 1;
    ctx.node.state.wakeMaintenance();
}

void runAddNetwork(AdminContext& ctx)
{
    // Order counts in this query: an "id" holds for each "ip" after it until another "id" replaces
    // it. In "ip=A&id=N&ip=B", A is opened with the initial identifier and B with N.
    UniqueId network;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("id")) {
            network.fromText(pairs.value);
        } else if (pairs.is("ip")) {
            HostAddr host;
            host.fromIPText(pairs.value, NodeSettings::defaultPort);
            if (ctx.node.peers().openConnection(host, network, false)) logNetworkMessage("Added connection: %s", pairs.value);
        }
    }
}

void runLogout(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // Removes just the cookie this request came with; logins from other browsers stay valid.
    node.state.cookieList.remove(ctx.cookie);
    setRedirect(ctx, "/");
}

void runLogin(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // The answer is written by hand instead of through ctx.redirect, because the redirect has to
    // carry a Set-Cookie header.
    char id[UniqueId::textCapacity];
    makeLoginCookieId(id);
    CookieList& cookies = node.state.cookieList;
    // Stored together with the remote address and the time, before the answer goes out, so that
    // the browser's next request already finds it.
    cookies.add(Cookie(id, ctx.remote), node.sys.getTime());
    ctx.out.writeLine("%s", httpStatusFound);
    // With a far expiry date the browser keeps the cookie after it is closed; without one the
    // cookie ends with the browser session.
    if (node.settings.cookiesPersist)
        ctx.out.writeLine("%s id=%s; path=/; expires=\"Mon, 01-Jan-3000 00:00:00 GMT\";", headerSetCookie, id);
    else
        ctx.out.writeLine("%s id=%s; path=/;", headerSetCookie, id);
    ctx.out.writeLine("%s", "Location: /");
    // The empty line ends the headers; without it the browser would go on waiting for more of
    // them.
    ctx.out.writeLine("%s", "");
}

// ---- Channels -----------------------------------------------------------------------

// The playlist answer of the "play" commands; the request's headers are read
// already. Every channel sits in one of the 16 slots, so that many is the most.
void sendChannelPlaylist(AdminContext& ctx, Channel* const* chosen, int32_t count)
{
    // Both checks come before any output, so a failure leaves no half-written playlist.
    if (count <= 0) throw StreamException("Nothing to play");
    if (!ctx.servent) throw StreamException("Not connected");
    std::array<ChannelInfo, ChannelManager::channelSlots> infos;
    int32_t n = 0;
    // The bound on n protects infos: runHitList can pass as many entries as the hit list table
    // holds. The playlist is built from copies of the channel data, not from the live channels.
    for (int32_t i = 0; i < count && n < ChannelManager::channelSlots; ++i) infos[size_t(n++)] = chosen[i]->infoCopy();
    sendPlaylist(*ctx.servent, infos.data(), n, true);
}

UniqueId idArgument(const char* query)
{
    // Without an "id" argument the identifier is returned as constructed; callers test it with
    // isNonZero before relying on it.
    UniqueId id;
    char value[valueCapacity];
    if (queryValue(query, "id=", value)) id.fromText(value);
    return id;
}

// The channel the "id" argument names; a missing or malformed one names none.
Channel* channelNamed(const char* query, NodeContext& node)
{
    UniqueId id = idArgument(query);
    return id.isNonZero() ? node.channels.channelById(id) : nullptr;
}

// A relay of a channel other hosts announce; throws when no slot is free.
Channel* startRelay(const ChannelInfo& info, bool keep, NodeContext& node)
{
    Channel* ch = node.channels.newChannel(info);
    if (!ch) throw StreamException("out of channels");
    // Set before the relay starts, so that its thread sees the flag from the beginning.
    ch->stayConnected = keep;
    ch->startRelaying();
    return ch;
}

void runFetch(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    ChannelInfo info;
    // The source address is kept apart from info.url, which receives the "contact" argument.
    // Mixing up the two would start the channel from the contact page.
    FixedString url;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("url"))
            url = decoded(pairs.value);
        else if (pairs.is("name"))
            info.name = decoded(pairs.value);
        else if (pairs.is("desc"))
            info.desc = decoded(pairs.value);
        else if (pairs.is("genre"))
            info.genre = decoded(pairs.value);
        else if (pairs.is("contact"))
            info.url = decoded(pairs.value);
        else if (pairs.is("bitrate"))
            info.bitrate = queryArgInt(pairs.value);
        else if (pairs.is("type"))
            info.contentType = getTypeFromName(pairs.value);
    }
    // If no channel can be had, nothing is started and no error is shown; the browser goes to the
    // channel page either way.
    if (Channel* ch = node.channels.newChannel(info)) ch->startFromUrl(url.text());
    setRedirect(ctx, "/admin?page=mychans");
}

void runStopFind(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    node.channels.endSearch();
    setRedirect(ctx, "/admin?page=chans");
}

void runFind(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // Fields the query does not name keep their initial values, so they add no search term of
    // their own.
    ChannelInfo query;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("name"))
            query.name.set(pairs.value, StringKind::Plain);
        else if (pairs.is("genre"))
            query.genre.set(pairs.value, StringKind::Plain);
        else if (pairs.is("bitrate"))
            query.bitrate = queryArgInt(pairs.value);
        else if (pairs.is("id"))
            query.id.fromText(pairs.value);
    }
    node.channels.beginSearch(query);
    setRedirect(ctx, "/admin?page=chans");
}

void runHitList(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    ChannelManager& cm = node.channels;
    // The identifiers of the chosen lists are copied out under the table's
    // lock; the channels are made after it is released.
    std::array<UniqueId, HitListTable::size> chosen;
    int32_t count = 0;
    cm.hitLists().forEachHitList([&](const HitList& list) {
        // The number in "c3=1" is the list's own index, not its position in this walk. The count
        // is tested first, so chosen cannot overflow.
        if (count < HitListTable::size && selected(ctx.query, list.index)) chosen[size_t(count++)] = list.info.id;
    });

    bool keep = hasQueryText(ctx.query, "relay");
    std::array<Channel*, HitListTable::size> channels;
    int32_t started = 0;
    for (int32_t i = 0; i < count; ++i) {
        ChannelInfo info;
        // Looked up again by identifier, since the list may have vanished after the lock was
        // released. The data is copied into info, so no pointer into the table is kept.
        if (!cm.hitLists().hitListById(chosen[size_t(i)], &info)) continue;  // gone meanwhile
        Channel* ch = cm.channelById(info.id);
        // A channel that is already here is used as it is, and its stayConnected flag is not
        // changed. If startRelay throws for lack of a slot, the relays started earlier in this
        // loop go on running.
        if (!ch) ch = startRelay(info, keep, ctx.node);
        channels[size_t(started++)] = ch;
    }

    if (hasQueryText(ctx.query, "play")) {
        sendChannelPlaylist(ctx, channels.data(), started);
    } else if (keep) {
        pauseForThreads(ctx.node);
        setRedirect(ctx, "/admin?page=mychans");
    }
}

void runChannels(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    ChannelInfo all;
    // Pointers to the matching channels, at most one for each slot. As in runHitList, the ticked
    // number is the channel's index: found[0] with index 7 is chosen by c7=1.
    Channel* found[ChannelManager::channelSlots];
    int32_t n = node.channels.matchChannels(all, found, ChannelManager::channelSlots);
    Channel* chosen[ChannelManager::channelSlots];
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
        if (selected(ctx.query, found[i]->index)) chosen[count++] = found[i];

    // Playing comes first and returns at once, so "bump", "keep" and "stop" in the same query have
    // no effect.
    if (hasQueryText(ctx.query, "play")) {
        sendChannelPlaylist(ctx, chosen, count);
        return;
    }
    bool bump = hasQueryText(ctx.query, "bump");
    bool keep = hasQueryText(ctx.query, "keep");
    bool stop = hasQueryText(ctx.query, "stop");
    // One request may combine the actions; each channel then gets them in this order.
    for (int32_t i = 0; i < count; ++i) {
        if (bump) chosen[i]->bump();
        // This toggles the flag: sending the same request twice brings back the first state.
        if (keep) chosen[i]->stayConnected = !chosen[i]->stayConnected;
        if (stop) chosen[i]->stopThread();
    }
    if (bump || keep || stop) pauseForThreads(ctx.node);
    setRedirect(ctx, "/admin?page=mychans");
}

void runStopChannel(AdminContext& ctx)
{
    // An unknown identifier is no error: nothing is stopped, and the pause and redirect follow all
    // the same.
    if (Channel* ch = channelNamed(ctx.query, ctx.node)) ch->stopThread();
    pauseForThreads(ctx.node);
    setRedirect(ctx, "/admin?page=mychans");
}

void runBumpChannel(AdminContext& ctx)
{
    if (Channel* ch = channelNamed(ctx.query, ctx.node)) ch->bump();
    setRedirect(ctx, "/admin?page=mychans");
}

void runKeepChannel(AdminContext& ctx)
{
    // A toggle here too, so repeating the request undoes it.
    if (Channel* ch = channelNamed(ctx.query, ctx.node)) ch->stayConnected = !ch->stayConnected;
    setRedirect(ctx, "/admin?page=mychans");
}

void runRelayChannel(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    ChannelManager& cm = node.channels;
    UniqueId id = idArgument(ctx.query);
    // A channel that already exists is left alone, with its flag unchanged, and the browser simply
    // goes to the channel page.
    if (!cm.channelById(id)) {
        ChannelInfo info;
        // A zero identifier is turned away before the hit lists are asked. A new relay needs the
        // channel data that a hit list supplies.
        if (!id.isNonZero() || !cm.hitLists().hitListById(id, &info)) throw StreamException("channel not found");
        startRelay(info, true, ctx.node);
    }
    setRedirect(ctx, "/admin?page=mychans");
}

// ---- Pages ----------------------------------------------------------------------

void showChannelInfo(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    UniqueId id;
    int32_t relay = 0;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("id"))
            id.fromText(pairs.value);
        else if (pairs.is("relay"))
            relay = queryArgInt(pairs.value);
    }
    ctx.page.refresh = node.settings.refreshHTML;
    writeChannelInfoPage(ctx, id, relay != 0);
}

void showChannels(AdminContext& ctx)
{
    // Maps the words allowed in "sort" to the keys writeChannelsPage expects.
    static constexpr struct {
        const char* name;
        int32_t key;
    } sortNames[] = {
        {"name", sortByName},   {"bitrate", sortByBitrate}, {"listeners", sortByListeners},
        {"hosts", sortByHosts}, {"type", sortByType},       {"genre", sortByGenre},
    };

    ChannelInfo terms;
    int32_t key = sortByName;
    bool up = false;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("name")) {
            terms.name.set(pairs.value, StringKind::Plain);
        } else if (pairs.is("genre")) {
            terms.genre.set(pairs.value, StringKind::Plain);
        } else if (pairs.is("bitrate")) {
            terms.bitrate = queryArgInt(pairs.value);
        } else if (pairs.is("id")) {
            terms.id.fromText(pairs.value);
        } else if (pairs.is("sort")) {
            // An unknown word changes nothing: "sort=type&sort=foo" still sorts by type, and a
            // lone unknown word leaves the order by name.
            for (const auto& s : sortNames)
                if (std::strcmp(pairs.value, s.name) == 0) key = s.key;
        } else if (pairs.is("dir")) {
            if (std::strcmp(pairs.value, "up") == 0) up = true;
            if (std::strcmp(pairs.value, "down") == 0) up = false;
        }
    }
    writeChannelsPage(ctx, key, up, terms);
}

void showCompactChannels(AdminContext& ctx)
{
    char filter[valueCapacity] = "";
    char field[valueCapacity] = "";
    // Set by the mere presence of "stop"; its value is not looked at, so "stop=0" counts as well.
    bool stopped = false;
    QueryPairs pairs(ctx.query);
    while (pairs.next()) {
        if (pairs.is("wildcard"))
            copyText(filter, pairs.value);
        else if (pairs.is("type"))
            copyText(field, pairs.value);
        else if (pairs.is("stop"))
            stopped = true;
    }
    writeCompactChannelsPage(ctx, filter, field, stopped);
}

void showShutdown(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    // The countdown is already running while the page is being written, so it starts higher here
    // than in runShutdown, which writes nothing.
    node.state.shutdownCountdown = 3;
    node.state.wakeMaintenance();
    writeShutdownPage(ctx);
}

void showIndex(AdminContext& ctx) { writeIndexPage(ctx); }

// ---- The rules, in the order they are tried ----------------------------------------
// Names are compared as prefixes, so a longer command comes before any shorter
// one that begins it ("stopserv" before "stop", "clearlog" before "clear").

struct AdminRule {
    const char* key;    // "cmd=", "page=" or "net="
    const char* value;  // the start of the value
    // Called after the check for other sites. It writes its answer to ctx.out, sets ctx.redirect,
    // or in a few cases does neither.
    void (*run)(AdminContext& ctx);
    // It changes something (settings, connections, channels, the log, the
    // login cookies, the node's life): refused when another site asks.
    bool changes = false;
};

// Lets a table row say "changes" instead of a bare true. A row that leaves it out falls back to
// false, so a new command that alters anything must name it.
constexpr bool changes = true;

// The table's order decides, not the query's: with both "page=index" and "cmd=save" present, save
// is run because its row comes first. Since the value is compared as a prefix, a longer unknown
// word such as "cmd=stopall" runs the "stop" row.
constexpr AdminRule adminRules[] = {
    {"cmd=", "redirect", runRedirect},
    {"cmd=", "viewxml", runViewXml},
    {"cmd=", "viewjson", runViewJson},
    {"cmd=", "metrics", runMetrics},
    {"cmd=", "settings", runSettings},
    {"cmd=", "clearlog", runClearLog, changes},
    {"cmd=", "save", runSave, changes},
    {"cmd=", "apply", runApply, changes},
    {"page=", "chaninfo", showChannelInfo},
    {"cmd=", "fetch", runFetch, changes},
    {"cmd=", "stopserv", runStopServents, changes},
    {"cmd=", "stopfind", runStopFind, changes},
    {"cmd=", "find", runFind, changes},
    {"cmd=", "hitlist", runHitList, changes},
    {"cmd=", "clear", runClear, changes},
    {"cmd=", "upgrade", runUpgrade},
    {"cmd=", "chan", runChannels, changes},
    {"cmd=", "connect", runConnect, changes},
    {"cmd=", "shutdown", runShutdown, changes},
    {"cmd=", "stop", runStopChannel, changes},
    {"cmd=", "bump", runBumpChannel, changes},
    {"cmd=", "keep", runKeepChannel, changes},
    {"cmd=", "relay", runRelayChannel, changes},
    {"page=", "chans", showChannels},
    {"page=", "winamp-settings", writeCompactSettingsPage},
    {"page=", "winamp-chans", showCompactChannels},
    {"page=", "mychans", writeMyChannelsPage},
    {"page=", "index", writeIndexPage},
    {"page=", "settings", writeSettingsPage},
    {"page=", "viewlog", writeLogPage},
    {"page=", "viewnet", writePacketsPage},
    {"page=", "shutdown", showShutdown, changes},
    {"page=", "logout", writeLogoutPage},
    {"page=", "connections", writeConnectionsPage},
    {"page=", "broadcast", writeBroadcastPage},
    {"net=", "add", runAddNetwork, changes},
    {"cmd=", "logout", runLogout, changes},
    {"cmd=", "login", runLogin, changes},
};

// The Location line carries the target as plain text; it ends at the first
// control character, so a stored address can never add header lines.
void sendRedirect(AdminContext& ctx)
{
    // The target is taken as HTML-escaped text and turned into plain text first. The control
    // characters are looked for afterwards, because this plain form is what goes into the header.
    FixedString target(ctx.redirect, StringKind::Html);
    target.recode(StringKind::Plain);
    for (char* p = target.data; *p; ++p) {
        // A plain char may be signed. Bytes from 0x80 up would then be negative, count as less
        // than 0x20 and cut the address at its first non-ASCII character.
        unsigned char c = static_cast<unsigned char>(*p);
        // Carriage return (0x0D) and line feed (0x0A) fall in this range: a target of "/a", a line
        // break and more text is sent as "/a".
        if (c < 0x20 || c == 0x7F) {
            *p = 0;
            break;
        }
    }
    writeRedirect(ctx.out, target.text());
}

}  // namespace

void makeLoginCookieId(char (&out)[UniqueId::textCapacity])
{
    // Random bytes written as an identifier is written.
    UniqueId cookie;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // filled until the identifier is complete.
    while (got < sizeof cookie.id) {
        ssize_t n = getrandom(cookie.id + got, sizeof cookie.id - got, 0);
        // A signal interrupted the call before it delivered anything, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        // Any other failure throws before out is written, so no login cookie is made from partly
        // filled bytes.
        if (n <= 0) throw StreamException("No random source");
        got += size_t(n);
    }
    cookie.toText(out, sizeof out);
}

void dispatchAdminRequest(AdminContext& ctx)
{
    const AdminRule* rule = nullptr;
    // The search stops at the first match, which is why longer names must stand before their
    // prefixes in the table.
    for (const AdminRule& r : adminRules) {
        if (cmpQueryArg(ctx.query, r.key, r.value)) {
            rule = &r;
            break;
        }
    }
    // An empty or unknown query shows the index page, whatever the request method.
    if (!rule) {
        showIndex(ctx);
        return;
    }
    // A POST always changes something.
    if ((rule->changes || ctx.post) && ctx.site.fromAnotherSite()) {
        // Logs the texts of the matched row, not the query itself, so nothing from the request
        // enters the log line.
        logErrorMessage("Admin command from another site refused: %s%s", rule->key, rule->value);
        // This call must not return: the handler runs right after this block, with no else to hold
        // it back.
        refuseRequest(403);
    }
    rule->run(ctx);
    // Expects ctx.redirect to have been empty on entry. It is still empty when the handler wrote
    // its own answer, and then nothing more is sent.
    if (ctx.redirect[0]) sendRedirect(ctx);
}
