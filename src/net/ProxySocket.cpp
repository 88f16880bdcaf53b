#include "net/ProxySocket.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "net/TcpSocket.h"

namespace {

// ---- Wire layouts ----------------------------------------------------------------
// SOCKS4/4a request: version, command, port (2), IPv4 address (4), user ID
// (empty here) and its NUL; SOCKS4a adds the target name and its NUL.
// Reply: 8 bytes, of which only the first two matter.
namespace socks4 {
constexpr uint8_t version = 4;
constexpr uint8_t commandConnect = 1;
constexpr int32_t replySize = 8;
constexpr size_t replyVersion = 0;  // must be 0
constexpr size_t replyResult = 1;
constexpr uint8_t granted = 90, rejected = 91, noIdentd = 92, identdMismatch = 93;
// SOCKS4a: an address of 0.0.0.x (x not 0) says the name follows the user ID.
constexpr uint8_t nameFollowsLastOctet = 27;
}  // namespace socks4

// SOCKS5 greeting: version, method count, methods. Method choice: version,
// method. User/password sub-negotiation: version, login length, login,
// password length, password; its reply: version, status. Request: version,
// command, reserved, address type, address, port (2). Reply: the same layout.
namespace socks5 {
constexpr uint8_t version = 5;
constexpr uint8_t methodNone = 0, methodUserPass = 2;
constexpr uint8_t authVersion = 1;
constexpr uint8_t commandConnect = 1;
constexpr uint8_t addressIPv4 = 1, addressName = 3, addressIPv6 = 4;
constexpr int32_t replyHeaderSize = 4;
constexpr size_t replyVersion = 0, replyResult = 1, replyAddressType = 3;
constexpr int32_t ipv4Size = 4, ipv6Size = 16, portSize = 2;
constexpr size_t maxField = 255;  // a length byte's reach
}  // namespace socks5

constexpr const char* httpConnectFailed = "HTTP/1.1 proxy error: Error initiating connection";

const char* socks4Failure(uint8_t result)
{
    switch (result) {
    case socks4::rejected: return "SOCKS4/4a proxy error: Request rejected";
    case socks4::noIdentd: return "SOCKS4/4a proxy error: SOCKS server cannot connect to identd on the client";
    case socks4::identdMismatch: return "SOCKS4/4a proxy error: Sent user-id and identd user-id are different!";
    default: return "SOCKS4/4a proxy error: Unknown error";
    }
}

constexpr std::array<const char*, 9> socks5Failures = {
    nullptr,
    "SOCKS5 proxy error: General SOCKS server failure",
    "SOCKS5 proxy error: Connection not allowed by ruleset",
    "SOCKS5 proxy error: Network unreachable",
    "SOCKS5 proxy error: Host unreachable",
    "SOCKS5 proxy error: Connection refused",
    "SOCKS5 proxy error: TTL expired",
    "SOCKS5 proxy error: Command not supported",
    "SOCKS5 proxy error: Address type not supported",
};

const char* socks5Failure(uint8_t result)
{
    return result < socks5Failures.size() ? socks5Failures[result] : "SOCKS5 proxy error: Unknown error";
}

// Appends bytes to a request built whole before it is sent.
template <size_t N>
class RequestBuffer {
public:
    void byte(uint8_t b) { bytes(&b, 1); }
    void port(uint16_t p)
    {
        byte(uint8_t(p >> 8));
        byte(uint8_t(p));
    }
    void ipv4(const HostAddr& h)
    {
        for (int i = 0; i < 4; ++i) byte(h.octet(i));
    }
    void text(const char* t, size_t length) { bytes(reinterpret_cast<const uint8_t*>(t), length); }
    // A text with a NUL after it, as SOCKS4 ends its fields.
    void textAndNul(const char* t)
    {
        text(t, std::strlen(t));
        byte(0);
    }
    const uint8_t* data() const { return buffer.data(); }
    size_t size() const { return used; }

private:
    void bytes(const uint8_t* b, size_t n)
    {
        // The callers' fields are bounded to fit; a cut here would only ever
        // shorten a request, never overrun it.
        if (n > N - used) n = N - used;
        std::memcpy(buffer.data() + used, b, n);
        used += n;
    }
    std::array<uint8_t, N> buffer{};
    size_t used = 0;
};

// The target as the proxy is to reach it: its dotted address, or its name when
// it has none (for the proxy to resolve).
void targetText(const HostAddr& target, char (&out)[socks5::maxField + 1])
{
    if (target.ip != 0)
        target.ipText(out, int(sizeof out));
    else
        std::snprintf(out, sizeof out, "%s", target.name);
}

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

int32_t ProxySettings::defaultPort() const
{
    if (type == http) return 8080;
    if (type >= socks4 && type <= socks5) return 1080;
    return 0;
}

ProxySocket::ProxySocket(std::unique_ptr<Socket> wrapped, ProxyConfig& settings)
    : inner(std::move(wrapped)), config(settings)
{
    counted = inner->counted;
}

Socket& ProxySocket::wrapped()
{
    inner->timeout = timeout;
    inner->counted = counted;
    return *inner;
}

void ProxySocket::takeTraffic()
{
    totalBytesIn = inner->totalBytesIn;
    totalBytesOut = inner->totalBytesOut;
    bytesInPerSec.store(inner->bytesInPerSec.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bytesOutPerSec.store(inner->bytesOutPerSec.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

int32_t ProxySocket::read(void* dest, int32_t n)
{
    int32_t got = wrapped().read(dest, n);
    takeTraffic();
    return got;
}

int32_t ProxySocket::readSome(void* dest, int32_t n)
{
    int32_t got = wrapped().readSome(dest, n);
    takeTraffic();
    return got;
}

void ProxySocket::write(const void* src, int32_t n)
{
    wrapped().write(src, n);
    takeTraffic();
}

void ProxySocket::bind(const HostAddr& local)
{
    host = local;
    wrapped().bind(local);
}

std::unique_ptr<Socket> ProxySocket::accept() { return wrapped().accept(); }

void ProxySocket::open(const HostAddr& target)
{
    host = target;
    route = config.proxySettings();
    if (!route.inUse()) {
        wrapped().open(target);
        return;
    }
    // An unknown kind would otherwise send the request to the proxy as if it
    // were the target.
    if (!route.active()) throw SockException("Invalid proxy settings");
    if (route.port < 0) {
        route.port = route.defaultPort();
        config.storeProxyPort(route.port);
    }
    if (route.port > 0xFFFF) throw SockException("Invalid proxy settings");

    HostAddr at;
    at.fromIPText(route.host, uint16_t(route.port));
    if (at.ip == 0) at.fromName(route.host, uint16_t(route.port));
    // Address 0 would reach this machine itself on Linux, not fail.
    if (at.ip == 0) throw SockException("Can`t resolve proxy host");
    wrapped().open(at);
}

void ProxySocket::connect()
{
    // The handshake of the proxy that open went to, even if the settings
    // changed since: a new setting is for the next connection.
    if (!route.active()) {
        wrapped().connect();
        return;
    }
    switch (route.type) {
    case ProxySettings::http: connectHttp(route); break;
    case ProxySettings::socks4:
    case ProxySettings::socks4a: connectSocks4(route); break;
    default: connectSocks5(route); break;
    }
}

// ---- Byte movement ---------------------------------------------------------------

void ProxySocket::send(const uint8_t* bytes, size_t n) { write(bytes, int32_t(n)); }

void ProxySocket::receive(uint8_t* bytes, int32_t n) { read(bytes, n); }

bool ProxySocket::readReplyLine(char (&line)[replyLineCapacity])
{
    // At most capacity - 2 bytes, as every bounded line read of the node.
    int32_t stored = 0;
    for (int32_t left = replyLineCapacity - 2; left > 0; --left) {
        char c = 0;
        read(&c, 1);
        if (c == '\n') {
            line[stored] = 0;
            return true;
        }
        if (c != '\r') line[stored++] = c;
    }
    line[stored] = 0;
    return false;
}

// ---- HTTP/1.1 CONNECT ------------------------------------------------------------

namespace {

// "HTTP/x.y 200 reason": the text before the first "/" is "HTTP" and the second
// word is "200".
bool tunnelGranted(const char* line)
{
    const char* slash = std::strchr(line, '/');
    if (!slash || slash - line != 4 || std::strncmp(line, "HTTP", 4) != 0) return false;
    const char* word = std::strchr(line, ' ');
    if (!word) return false;
    while (*word == ' ') ++word;
    size_t length = std::strcspn(word, " ");
    return length == 3 && std::strncmp(word, "200", 3) == 0;
}

}  // namespace

void ProxySocket::connectHttp(const ProxySettings& proxy)
{
    logDebugMessage("Initiating HTTP/1.1 Connection (%s:%d). Authentication: %s", proxy.host, int(proxy.port),
                    yesNo(proxy.authenticate));
    wrapped().connect();

    char target[socks5::maxField + 1];
    targetText(host, target);
    // Request line, Host, two authorization lines of at most "Basic " and
    // base64 of 255 + 1 + 255 bytes, and the empty line.
    std::array<char, 2048> request;
    int used = std::snprintf(request.data(), request.size(), "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n", target,
                             int(host.port), target, int(host.port));
    if (proxy.authenticate) {
        char credentials[socks5::maxField * 2 + 2];
        std::snprintf(credentials, sizeof credentials, "%.255s:%.255s", proxy.login, proxy.pass);
        std::unique_ptr<char[]> encoded = base64Encode(credentials);
        used += std::snprintf(request.data() + used, request.size() - size_t(used),
                              "Authorization: Basic %s\r\nProxy-Authorization: Basic %s\r\n", encoded.get(),
                              encoded.get());
    }
    used += std::snprintf(request.data() + used, request.size() - size_t(used), "\r\n");
    send(reinterpret_cast<const uint8_t*>(request.data()), size_t(used));

    char line[replyLineCapacity];
    if (!readReplyLine(line) || !tunnelGranted(line)) throw SockException(httpConnectFailed);
    // The rest of the proxy's header, up to its empty line; a longer line is
    // read on in pieces, but the block as a whole is bounded.
    for (int32_t lines = 0;; ++lines) {
        if (lines == maxReplyHeaderLines) throw SockException("HTTP/1.1 proxy error: Reply header too long");
        bool whole = readReplyLine(line);
        if (whole && line[0] == 0) return;
    }
}

// ---- SOCKS4 and SOCKS4a ----------------------------------------------------------

void ProxySocket::connectSocks4(const ProxySettings& proxy)
{
    logDebugMessage("Initiating SOCKS4/4a Connection (%s:%d).", proxy.host, int(proxy.port));
    wrapped().connect();

    // Header, a name of at most 127 bytes and two NULs.
    RequestBuffer<8 + HostAddr::nameCapacity + 2> request;
    request.byte(socks4::version);
    request.byte(socks4::commandConnect);
    request.port(host.port);
    if (host.ip != 0) {
        request.ipv4(host);
        request.byte(0);  // empty user ID
    } else if (proxy.type == ProxySettings::socks4a) {
        request.ipv4(HostAddr(socks4::nameFollowsLastOctet, 0));
        request.byte(0);  // empty user ID
        request.textAndNul(host.name);
    } else {
        throw SockException("SOCKS4 proxy error: Can't resolve hostname trough SOCKS4 proxy");
    }
    send(request.data(), request.size());

    std::array<uint8_t, socks4::replySize> reply;
    receive(reply.data(), socks4::replySize);
    if (reply[socks4::replyVersion] != 0) throw SockException("SOCKS4/a proxy error: Error initiating connection");
    if (reply[socks4::replyResult] != socks4::granted) throw SockException(socks4Failure(reply[socks4::replyResult]));
}

// ---- SOCKS5 ----------------------------------------------------------------------

void ProxySocket::connectSocks5(const ProxySettings& proxy)
{
    logDebugMessage("Initiating SOCKS5 Connection (%s:%d). Authentication: %s", proxy.host, int(proxy.port),
                    yesNo(proxy.authenticate));
    wrapped().connect();

    RequestBuffer<4> greeting;
    greeting.byte(socks5::version);
    greeting.byte(proxy.authenticate ? 2 : 1);
    if (proxy.authenticate) greeting.byte(socks5::methodUserPass);
    greeting.byte(socks5::methodNone);
    send(greeting.data(), greeting.size());

    std::array<uint8_t, 2> choice;
    receive(choice.data(), 2);
    if (choice[0] != socks5::version) throw SockException("SOCKS5 proxy error: Error initiating connection");
    // A proxy may ask for a login that was not offered: it still gets the
    // (possibly empty) one of the settings.
    if (choice[1] == socks5::methodUserPass)
        authenticateSocks5(proxy);
    else if (choice[1] != socks5::methodNone)
        throw SockException("SOCKS5 proxy error: Authentification method refused");

    RequestBuffer<4 + 1 + HostAddr::nameCapacity + 2> request;
    request.byte(socks5::version);
    request.byte(socks5::commandConnect);
    request.byte(0);
    if (host.ip != 0) {
        request.byte(socks5::addressIPv4);
        request.ipv4(host);
    } else {
        size_t length = strnlen(host.name, sizeof host.name - 1);
        request.byte(socks5::addressName);
        request.byte(uint8_t(length));
        request.text(host.name, length);
    }
    request.port(host.port);
    send(request.data(), request.size());

    std::array<uint8_t, socks5::replyHeaderSize> reply;
    receive(reply.data(), socks5::replyHeaderSize);
    if (reply[socks5::replyVersion] != socks5::version)
        throw SockException("SOCKS5 proxy error: Bad response from SOCKS server");
    if (reply[socks5::replyResult] != 0) throw SockException(socks5Failure(reply[socks5::replyResult]));
    skipBoundAddress(reply[socks5::replyAddressType]);
}

void ProxySocket::authenticateSocks5(const ProxySettings& proxy)
{
    size_t loginLength = strnlen(proxy.login, socks5::maxField);
    size_t passLength = strnlen(proxy.pass, socks5::maxField);
    RequestBuffer<3 + 2 * ProxySettings::textCapacity> request;
    request.byte(socks5::authVersion);
    request.byte(uint8_t(loginLength));
    request.text(proxy.login, loginLength);
    request.byte(uint8_t(passLength));
    request.text(proxy.pass, passLength);
    send(request.data(), request.size());

    std::array<uint8_t, 2> status;
    receive(status.data(), 2);
    if (status[0] != socks5::authVersion) throw SockException("SOCKS5 proxy error: Error requesting authentification");
    if (status[1] != 0) throw SockException("SOCKS5 proxy error: Bad login/password");
}

void ProxySocket::skipBoundAddress(uint8_t addressType)
{
    // The bound address and port are of no use; what follows them is the target's.
    std::array<uint8_t, socks5::maxField + socks5::portSize> scratch;
    int32_t length = 0;
    switch (addressType) {
    case socks5::addressIPv4: length = socks5::ipv4Size; break;
    case socks5::addressIPv6: length = socks5::ipv6Size; break;
    case socks5::addressName:
        receive(scratch.data(), 1);
        length = scratch[0];
        break;
    default:
        // Its length is unknown, so the target's stream could not be told
        // from the rest of the reply.
        throw SockException("SOCKS5 proxy error: Bad response from SOCKS server");
    }
    receive(scratch.data(), length + socks5::portSize);
}

// ---- Factory -----------------------------------------------------------------------

std::unique_ptr<Socket> ProxySocketFactory::makeSocket(SystemServices& counted)
{
    return std::make_unique<ProxySocket>(makeTcpSocket(counted), config);
}
