// Outgoing connections through a proxy, against a scripted proxy: where open
// goes, the handshake bytes of each kind exactly as sent, every reply the
// proxy can give (including hostile ones), and what the stream carries after.

#include "net/ProxySocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "net/TcpSocket.h"
#include "support/FakeServices.h"

namespace {

constexpr uint32_t targetIp = 0x0A010203u;  // 10.1.2.3
// The two bytes differ, so a request that sends the port in the wrong byte order fails the
// comparison.
constexpr uint16_t targetPort = 0x1BF0;     // 7152: high byte 0x1B, low byte 0xF0
const std::string targetData = "target stream";

// The socket a ProxySocket wraps: remembers where it was opened and whether it
// was connected, keeps what was written, and answers reads from a script
// (running out of it is a closed connection).
class ScriptedSocket : public Socket {
public:
    // The script is fixed at the start, so replies do not depend on what was written. Tests
    // compare the output afterwards instead.
    explicit ScriptedSocket(std::string script) : input(std::move(script)) {}

    int32_t read(void* dest, int32_t n) override
    {
        // Recorded before the length check, so the timeout is known even for a read that fails.
        timeoutSeen = timeout;
        // A read gives all n bytes or throws. A short rest is used up first, so later reads fail
        // as well, as they do on a closed connection.
        if (input.size() - readPos < size_t(n)) {
            readPos = input.size();
            throw SockException("Closed on read");
        }
        std::memcpy(dest, input.data() + readPos, size_t(n));
        readPos += size_t(n);
        totalBytesIn += uint32_t(n);
        return n;
    }
    void write(const void* src, int32_t n) override
    {
        // Catches handshake bytes sent before the wrapped socket has been connected.
        if (!connected) throw SockException("Closed on write");
        output.append(static_cast<const char*>(src), size_t(n));
        totalBytesOut += uint32_t(n);
    }
    void close() override { isOpen = false; }
    void open(const HostAddr& target) override
    {
        // Only the address is noted here. Opening and connecting are separate flags, so a test can
        // tell which of the two steps was reached.
        opened = target;
        isOpen = true;
    }
    void bind(const HostAddr& local) override { bound = local; }
    void connect() override
    {
        if (!isOpen) throw SockException("Not open");
        connected = true;
    }
    bool active() override { return isOpen; }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return int32_t(input.size() - readPos); }
    HostAddr localAddress() override { return HostAddr(0x7F000001u, 0); }

    std::string input;
    size_t readPos = 0;
    std::string output;
    HostAddr opened;
    HostAddr bound;
    bool isOpen = false;
    bool connected = false;
    int32_t timeoutSeen = 0;
};

class FakeConfig : public ProxyConfig {
public:
    ProxySettings proxySettings() const override { return settings; }
    void storeProxyPort(int32_t port) override
    {
        // The port goes into the settings as well as into the list. The next call of proxySettings
        // returns it, and the list shows how often it was stored.
        settings.port = port;
        stored.push_back(port);
    }
    ProxySettings settings;
    std::vector<int32_t> stored;
};

// Builds binary text from numbers. A string literal would end at the first zero byte, and these
// protocols use zeros throughout.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out += char(uint8_t(v));
    return out;
}

// Catches GeneralException, which also covers the SockException thrown by the scripted socket. If
// nothing is thrown the marker is returned, so an exception with an empty message would still be
// noticed.
template <typename F>
std::string thrownMessage(F f)
{
    try {
        f();
    } catch (const GeneralException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class ProxySocketTest : public ::testing::Test {
protected:
    // The log tests expect the connection lines, so debug output is switched on for each test and
    // off again afterwards, since the switches are shared.
    void SetUp() override { logSwitches().set(LogSwitches::debugBit, true); }
    void TearDown() override { logSwitches().set(LogSwitches::debugBit, false); }

    // Sets just the type, host and port. A login given by withLogin stays in force for later
    // connections of the same test until it is changed there.
    void useProxy(int32_t type, const char* host = "127.0.0.9", int32_t port = 3128)
    {
        config.settings.type = type;
        copyText(config.settings.host, host);
        config.settings.port = port;
    }
    void withLogin(const char* login, const char* pass)
    {
        config.settings.authenticate = true;
        copyText(config.settings.login, login);
        copyText(config.settings.pass, pass);
    }

    // A ProxySocket over a scripted proxy answering reply; the target's data
    // follows the reply, so a handshake that reads too much or too little shows.
    ProxySocket& make(const std::string& reply, bool appendTargetData = true)
    {
        auto scripted = std::make_unique<ScriptedSocket>(reply + (appendTargetData ? targetData : ""));
        // The plain pointer is taken before ownership moves into the ProxySocket. It is valid
        // until the next call of make, which destroys the previous socket together with its peer.
        peer = scripted.get();
        socket = std::make_unique<ProxySocket>(std::move(scripted), config);
        return *socket;
    }

    HostAddr target() const { return HostAddr(targetIp, targetPort); }
    HostAddr namedTarget(const char* name) const
    {
        // An address of 0 with a name stands for a target known by name only, which the proxy has
        // to resolve.
        HostAddr h(0, targetPort);
        copyText(h.name, name);
        return h;
    }

    // open and connect to target; the handshake's failure message, "" on success.
    std::string connectTo(const HostAddr& to)
    {
        // Both steps run inside one guarded call, so a failure in open skips connect and is
        // reported in the same way as a failed handshake.
        std::string failure = thrownMessage([&] {
            socket->open(to);
            socket->connect();
        });
        return failure == "(nothing thrown)" ? "" : failure;
    }

    // What the target sent after the handshake, read through the ProxySocket.
    std::string afterHandshake()
    {
        // The read asks for exactly the length of the target's data. One byte too many or too few
        // taken by the handshake shifts the text or ends in a closed connection.
        std::string got(targetData.size(), '\0');
        socket->read(got.data(), int32_t(got.size()));
        return got;
    }

    std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        for (auto& line : appHost.lines()) out.push_back(line.second);
        return out;
    }

    FakeServices fake;
    RecordingAppHost appHost;
    FakeConfig config;
    ScriptedSocket* peer = nullptr;
    // Declared last and so destroyed first, while the configuration and the fake services it works
    // with still exist.
    std::unique_ptr<ProxySocket> socket;
};

// ---- Where open goes ---------------------------------------------------------------

TEST_F(ProxySocketTest, WithoutAProxyOpenAndConnectPassStraightThrough)
{
    struct Case {
        int32_t type;
        const char* host;
    } cases[] = {
        {ProxySettings::none, "127.0.0.9"},  // a host but no type
        {ProxySettings::http, ""},           // a type but no host: no proxy at all
        {ProxySettings::socks5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The port is left at -1 on purpose: a default stored without a proxy in use would show up
        // in the checks below.
        useProxy(c.type, c.host, -1);
        make("");
        EXPECT_EQ(connectTo(target()), "");
        EXPECT_EQ(peer->opened, target());
        EXPECT_TRUE(peer->connected);
        EXPECT_EQ(peer->output, "");
        EXPECT_EQ(afterHandshake(), targetData);
        EXPECT_TRUE(config.stored.empty()) << "no default port filled in without a proxy";
        EXPECT_EQ(config.settings.port, -1);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ProxySocketTest, OpenGoesToTheProxyAndFillsInTheDefaultPortOnce)
{
    const std::string socks4Granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
    const std::string socks5Granted = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    struct Case {
        int32_t type;
        int32_t port;
        uint16_t expected;
        std::string reply;
    } cases[] = {
        {ProxySettings::http, -1, 8080, "HTTP/1.1 200 OK\r\n\r\n"},
        {ProxySettings::socks4, -1, 1080, socks4Granted},
        {ProxySettings::socks4a, -7, 1080, socks4Granted},
        {ProxySettings::socks5, -1, 1080, socks5Granted},
        {ProxySettings::socks5, 9050, 9050, socks5Granted},
    };
    for (const Case& c : cases) {
        // The default depends on the kind: 8080 for HTTP and 1080 for the SOCKS kinds. The row
        // with -7 shows that other negative ports count as unset too, and the last row that a
        // given port is kept.
        SCOPED_TRACE(c.type);
        config.stored.clear();
        useProxy(c.type, "127.0.0.9", c.port);
        const std::string& reply = c.reply;
        make(reply);
        EXPECT_EQ(connectTo(target()), "");
        // The wrapped socket goes to the proxy while the outer one keeps the target, which the
        // handshake still needs for its request.
        EXPECT_EQ(peer->opened, HostAddr(0x7F000009u, c.expected));
        EXPECT_EQ(socket->host, target()) << "the socket's host stays the real target";
        EXPECT_EQ(afterHandshake(), targetData);
        EXPECT_EQ(config.settings.port, c.expected);
        // One stored value is expected for a negative port and none for a port that was already
        // set.
        EXPECT_EQ(config.stored, c.port < 0 ? std::vector<int32_t>{c.expected} : std::vector<int32_t>{});
        // Once filled in, the next connection finds the port in the settings.
        config.stored.clear();
        make(reply);
        EXPECT_EQ(connectTo(target()), "");
        EXPECT_TRUE(config.stored.empty());
    }
}

TEST_F(ProxySocketTest, ProxyAddressTakesAPortInItsHostTextAndResolvesLocalhost)
{
    useProxy(ProxySettings::socks4, "127.0.0.5:1234", 1080);
    make("");
    socket->open(target());
    // The port in the host text wins over the 1080 of the settings.
    EXPECT_EQ(peer->opened, HostAddr(0x7F000005u, 1234));

    useProxy(ProxySettings::socks4, "localhost", 1081);
    make("");
    socket->open(target());
    // Without a port in the text, the 1081 of the settings is used.
    EXPECT_EQ(peer->opened, HostAddr(0x7F000001u, 1081));
}

TEST_F(ProxySocketTest, SettingsThatNameNoUsableProxyFailAtOpen)
{
    struct Case {
        int32_t type;
        // Types 5 and -1 name no kind of proxy, and 70000 does not fit into 16 bits. The first row
        // also has an unset port, so it shows that the type is checked before a default is stored.
        int32_t port;
    } cases[] = {{5, -1}, {5, 1080}, {-1, 1080}, {ProxySettings::http, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        useProxy(c.type, "127.0.0.9", c.port);
        make("");
        EXPECT_EQ(connectTo(target()), "Invalid proxy settings");
        EXPECT_FALSE(peer->isOpen) << "nothing is opened, least of all the proxy as if it were the target";
    }
    EXPECT_TRUE(config.stored.empty());
}

TEST_F(ProxySocketTest, ASettingChangedBetweenOpenAndConnectWaitsForTheNextConnection)
{
    useProxy(ProxySettings::none);
    make("");
    // Whether a proxy is used is decided here and kept for connect, which must not look at the
    // settings again.
    socket->open(target());
    useProxy(ProxySettings::socks5, "127.0.0.9", 1080);
    socket->connect();
    EXPECT_EQ(peer->output, "") << "no handshake with a target that was opened directly";
    EXPECT_EQ(afterHandshake(), targetData);
}

// ---- HTTP/1.1 CONNECT ----------------------------------------------------------------

TEST_F(ProxySocketTest, HttpConnectRequestsWithAndWithoutLogin)
{
    // The port is unset, so this first connection also stores 8080, which the second one then
    // finds in the settings.
    useProxy(ProxySettings::http, "127.0.0.9", -1);
    make("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(connectTo(target()), "");
    EXPECT_EQ(peer->output, "CONNECT 10.1.2.3:7152 HTTP/1.1\r\nHost: 10.1.2.3:7152\r\n\r\n");
    EXPECT_EQ(afterHandshake(), targetData);

    // The colon in the password is deliberate: Basic authentication splits at the first colon, so
    // later ones belong to the password and are sent unchanged.
    withLogin("user", "se:cret");
    make("HTTP/1.1 200 Connection established\r\n\r\n");
    // The name goes to the proxy as text, in the request line and in the Host header, without
    // being resolved here first.
    EXPECT_EQ(connectTo(namedTarget("radio.example")), "");
    // base64 of "user:se:cret".
    EXPECT_EQ(peer->output,
              "CONNECT radio.example:7152 HTTP/1.1\r\n"
              "Host: radio.example:7152\r\n"
              "Authorization: Basic dXNlcjpzZTpjcmV0\r\n"
              "Proxy-Authorization: Basic dXNlcjpzZTpjcmV0\r\n"
              "\r\n");

    // One line is logged per connection. It names the proxy with its port and tells whether a
    // login is used.
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Initiating HTTP/1.1 Connection (127.0.0.9:8080). Authentication: No");
    EXPECT_EQ(lines[1], "Initiating HTTP/1.1 Connection (127.0.0.9:8080). Authentication: Yes");
}

TEST_F(ProxySocketTest, HttpProxyReplies)
{
    // The 300 filler characters make the status line itself too long, which is refused even though
    // its code is 200. A long header further down is harmless, because headers are only skipped.
    const std::string longLine = "HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n";
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // Exactly maxReplyHeaderLines headers come before the empty line, so the end of the reply lies
    // one line past the limit and the reply is refused.
    for (int i = 0; i < ProxySocket::maxReplyHeaderLines; ++i) manyHeaders += "X-Filler: " + std::to_string(i) + "\r\n";
    manyHeaders += "\r\n";
    // A header longer than a line is read on in pieces, as every bounded line read.
    const std::string longHeader = "HTTP/1.1 200 OK\r\nVia: " + std::string(600, 'v') + "\r\n\r\n";

    // A reply passes when its first line has the HTTP/ name with a version and a code of exactly
    // three digits, 200. The reason text may be missing and lines may end in \n alone.
    // "HTTPS/1.1", a missing version and the code 2000 each fail one of these points.
    struct Case {
        std::string reply;
        const char* failure;  // "" when the tunnel opens
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\nProxy-agent: test/1\r\nVia: x\r\n\r\n", ""},
        {"HTTP/1.1 200\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\n\n", ""},
        {longHeader, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "HTTP/1.1 proxy error: Error initiating connection"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 proxy error: Error initiating connection"},
        {"HTTPS/1.1 200 OK\r\n\r\n", "HTTP/1.1 proxy error: Error initiating connection"},
        {"HTTP 200 OK\r\n\r\n", "HTTP/1.1 proxy error: Error initiating connection"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 proxy error: Error initiating connection"},
        {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 proxy error: Error initiating connection"},
        {longLine, "HTTP/1.1 proxy error: Error initiating connection"},
        {manyHeaders, "HTTP/1.1 proxy error: Reply header too long"},
    };
    useProxy(ProxySettings::http);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        make(c.reply);
        EXPECT_EQ(connectTo(target()), c.failure);
        if (!*c.failure) {
            // Reading the target's data proves that the handshake stopped right after the empty
            // line.
            EXPECT_EQ(afterHandshake(), targetData);
        }
    }
    // Cut short, anywhere: the closed connection as the wrapped socket reports it.
    for (std::string cut : {"", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\nVia: x\r\n"}) {
        // No target data is appended, since it would be taken for more of the reply and hide the
        // cut.
        make(cut, false);
        EXPECT_EQ(connectTo(target()), "Closed on read") << cut;
    }
}

// ---- SOCKS4 and SOCKS4a ------------------------------------------------------------

TEST_F(ProxySocketTest, Socks4RequestsCarryTheAddressOrForSocks4aTheName)
{
    // The last six bytes repeat the target's port and address. Other tests send zeros there, and
    // both forms are accepted.
    const std::string granted = bytes({0, 90, 0x1B, 0xF0, 10, 1, 2, 3});
    // Version 4, command 1 for connect, and then the port with its high byte first.
    const std::string header = bytes({4, 1, 0x1B, 0xF0});

    for (int32_t type : {ProxySettings::socks4, ProxySettings::socks4a}) {
        useProxy(type);
        make(granted);
        EXPECT_EQ(connectTo(target()), "");
        // With a known address both kinds send the same request. The final 0 ends an empty user
        // id.
        EXPECT_EQ(peer->output, header + bytes({10, 1, 2, 3, 0}));
        EXPECT_EQ(afterHandshake(), targetData);
    }

    useProxy(ProxySettings::socks4a);
    make(granted);
    EXPECT_EQ(connectTo(namedTarget("radio.example")), "");
    // An address of the form 0.0.0.x with x not zero tells a SOCKS4a proxy that a name follows. It
    // comes after the zero of the empty user id and has a closing zero of its own.
    EXPECT_EQ(peer->output, header + bytes({0, 0, 0, 27, 0}) + "radio.example" + bytes({0}));
    EXPECT_EQ(afterHandshake(), targetData);

    // Plain SOCKS4 has no field for a name, so a target without an address cannot be requested and
    // the connection fails.
    useProxy(ProxySettings::socks4);
    make(granted);
    EXPECT_EQ(connectTo(namedTarget("radio.example")), "SOCKS4 proxy error: Can't resolve hostname trough SOCKS4 proxy");

    EXPECT_EQ(logLines().back(), "Initiating SOCKS4/4a Connection (127.0.0.9:3128).");
}

TEST_F(ProxySocketTest, Socks4Replies)
{
    // The second byte is the result: 90 grants the request, 91 to 93 have their own messages, and
    // other values give the unknown error. The first byte must be 0, so a 4 there fails even when
    // a 90 follows it.
    struct Case {
        std::string reply;
        const char* failure;
    } cases[] = {
        {bytes({0, 90, 0, 0, 0, 0, 0, 0}), ""},
        {bytes({0, 91, 0, 0, 0, 0, 0, 0}), "SOCKS4/4a proxy error: Request rejected"},
        {bytes({0, 92, 0, 0, 0, 0, 0, 0}), "SOCKS4/4a proxy error: SOCKS server cannot connect to identd on the client"},
        {bytes({0, 93, 0, 0, 0, 0, 0, 0}), "SOCKS4/4a proxy error: Sent user-id and identd user-id are different!"},
        {bytes({0, 94, 0, 0, 0, 0, 0, 0}), "SOCKS4/4a proxy error: Unknown error"},
        {bytes({0, 0, 0, 0, 0, 0, 0, 0}), "SOCKS4/4a proxy error: Unknown error"},
        {bytes({4, 90, 0, 0, 0, 0, 0, 0}), "SOCKS4/a proxy error: Error initiating connection"},
        {bytes({5, 0}), "SOCKS4/a proxy error: Error initiating connection"},  // a SOCKS5 server, then the target
    };
    useProxy(ProxySettings::socks4a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        make(c.reply);
        EXPECT_EQ(connectTo(target()), c.failure);
        if (!*c.failure) {
            EXPECT_EQ(afterHandshake(), targetData);
        }
    }
    // Half of the eight reply bytes arrive. The granted code is among them, but the connection
    // still fails because the reply has to be complete.
    make(bytes({0, 90, 0, 0}), false);
    EXPECT_EQ(connectTo(target()), "Closed on read");
}

// ---- SOCKS5 ----------------------------------------------------------------------

const std::string socks5Success = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

TEST_F(ProxySocketTest, Socks5HandshakeWithoutLogin)
{
    useProxy(ProxySettings::socks5, "127.0.0.9", -1);
    // The script answers in the order of the handshake: first the chosen method, then the result
    // of the request.
    make(bytes({5, 0}) + socks5Success);
    EXPECT_EQ(connectTo(target()), "");
    // The greeting offers one method, 0 for no login. In the request, 5, 1, 0 stand for version,
    // connect and a reserved byte, and the next 1 announces an IPv4 address.
    EXPECT_EQ(peer->output, bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1B, 0xF0}));
    EXPECT_EQ(afterHandshake(), targetData);

    make(bytes({5, 0}) + socks5Success);
    EXPECT_EQ(connectTo(namedTarget("radio.example")), "");
    // Address type 3 is a name with its length in front, 13 for "radio.example". No zero ends it,
    // and the port follows directly.
    EXPECT_EQ(peer->output, bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 13}) + "radio.example" + bytes({0x1B, 0xF0}));
    EXPECT_EQ(logLines().back(), "Initiating SOCKS5 Connection (127.0.0.9:1080). Authentication: No");
}

TEST_F(ProxySocketTest, Socks5LoginSubNegotiation)
{
    useProxy(ProxySettings::socks5);
    withLogin("alice", "pw");
    // Three answers are needed now: the proxy picks method 2, accepts the login with a status of
    // 0, and then reports the request as done.
    make(bytes({5, 2}) + bytes({1, 0}) + socks5Success);
    EXPECT_EQ(connectTo(target()), "");
    // The greeting offers two methods, the login as 2 and none as 0. The login message has its own
    // version 1, followed by the user name and the password, each behind a length byte: 5 for
    // "alice" and 2 for "pw".
    EXPECT_EQ(peer->output, bytes({5, 2, 2, 0}) + bytes({1, 5}) + "alice" + bytes({2}) + "pw" +
                                bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1B, 0xF0}));
    EXPECT_EQ(afterHandshake(), targetData);
    EXPECT_EQ(logLines().back(), "Initiating SOCKS5 Connection (127.0.0.9:3128). Authentication: Yes");

    // Offered the login but the proxy needs none: no sub-negotiation.
    make(bytes({5, 0}) + socks5Success);
    EXPECT_EQ(connectTo(target()), "");
    EXPECT_EQ(peer->output, bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1B, 0xF0}));

    // Not offered, still chosen: the settings' login goes out, empty if need be.
    config.settings.authenticate = false;
    // Login and password are emptied as well, so the message shrinks to the version and two zero
    // lengths, 1, 0, 0.
    config.settings.login[0] = 0;
    config.settings.pass[0] = 0;
    make(bytes({5, 2}) + bytes({1, 0}) + socks5Success);
    EXPECT_EQ(connectTo(target()), "");
    EXPECT_EQ(peer->output, bytes({5, 1, 0}) + bytes({1, 0, 0}) + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1B, 0xF0}));
}

TEST_F(ProxySocketTest, Socks5MethodAndLoginFailures)
{
    // The rows follow the handshake. First the version must be 5, then the method must be 0 or 2,
    // so 1 is refused just like 0xFF. After that the login answer must begin with its own version
    // 1, and any status other than 0 is a bad login. The last two rows stop in the middle of an
    // answer.
    struct Case {
        std::string reply;
        const char* failure;
    } cases[] = {
        {bytes({4, 0}), "SOCKS5 proxy error: Error initiating connection"},
        {bytes({0, 90}), "SOCKS5 proxy error: Error initiating connection"},
        {bytes({5, 0xFF}), "SOCKS5 proxy error: Authentification method refused"},
        {bytes({5, 1}), "SOCKS5 proxy error: Authentification method refused"},
        {bytes({5, 2, 5, 0}), "SOCKS5 proxy error: Error requesting authentification"},
        {bytes({5, 2, 1, 1}), "SOCKS5 proxy error: Bad login/password"},
        {bytes({5, 2, 1, 0xFF}), "SOCKS5 proxy error: Bad login/password"},
        {bytes({5, 2, 1}), "Closed on read"},
        {bytes({5}), "Closed on read"},
    };
    useProxy(ProxySettings::socks5);
    withLogin("alice", "wrong");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // Nothing is appended to the script, or the target's text would complete the answers that
        // are meant to be cut short.
        make(c.reply, false);
        EXPECT_EQ(connectTo(target()), c.failure);
    }
}

TEST_F(ProxySocketTest, Socks5ReplyResults)
{
    // The order matters: the entry at index 0 belongs to result code 1, and so on up to code 8.
    const char* failures[] = {
        "SOCKS5 proxy error: General SOCKS server failure", "SOCKS5 proxy error: Connection not allowed by ruleset",
        "SOCKS5 proxy error: Network unreachable",          "SOCKS5 proxy error: Host unreachable",
        "SOCKS5 proxy error: Connection refused",           "SOCKS5 proxy error: TTL expired",
        "SOCKS5 proxy error: Command not supported",        "SOCKS5 proxy error: Address type not supported",
    };
    useProxy(ProxySettings::socks5);
    // Runs two codes past the table, so 9 and 10 show that an unlisted result falls back to the
    // unknown error.
    for (int result = 1; result <= 10; ++result) {
        SCOPED_TRACE(result);
        make(bytes({5, 0}) + bytes({5, result, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(connectTo(target()), result <= 8 ? failures[result - 1] : "SOCKS5 proxy error: Unknown error");
    }
    // The method answer is correct here and only the second answer carries a wrong version, so
    // both answers are shown to be checked.
    make(bytes({5, 0}) + bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(connectTo(target()), "SOCKS5 proxy error: Bad response from SOCKS server");
}

TEST_F(ProxySocketTest, Socks5BoundAddressIsSkippedExactly)
{
    // Builds a reply whose bound address is a name: the length byte, that many letters, and two
    // bytes of port.
    auto named = [](size_t length) {
        return bytes({5, 0, 0, 3, int(length)}) + std::string(length, 'n') + bytes({0x04, 0x38});
    };
    // The fourth byte decides how much is left to skip: type 1 has 4 address bytes, type 4 has 16,
    // and type 3 has as many as its length byte says, each followed by a two-byte port. For types
    // 0 and 2 the length is unknown, so the reply is refused.
    struct Case {
        std::string reply;
        const char* failure;
    } cases[] = {
        {bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), ""},
        {named(20), ""},  // 1 + 20 + 2 bytes after the header
        {named(0), ""},
        {named(255), ""},  // the longest a length byte can give
        {bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}), ""},
        {bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 80}), "SOCKS5 proxy error: Bad response from SOCKS server"},
        {bytes({5, 0, 0, 0}), "SOCKS5 proxy error: Bad response from SOCKS server"},
    };
    useProxy(ProxySettings::socks5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.size());
        make(bytes({5, 0}) + c.reply);
        EXPECT_EQ(connectTo(target()), c.failure);
        if (!*c.failure) {
            // A skip that is off by one would shift this text, so the comparison checks the exact
            // length for each address type.
            EXPECT_EQ(afterHandshake(), targetData);
        }
    }
    // Cut short inside the bound address: nothing is read past what arrived.
    for (const std::string& cut : {bytes({5, 0, 0, 3, 200}) + std::string(50, 'n'), bytes({5, 0, 0, 1, 1, 2}),
                                   bytes({5, 0, 0})}) {
        // One of these replies announces 200 letters and sends 50. Without the false, the target's
        // text would be read as the missing part.
        make(bytes({5, 0}) + cut, false);
        EXPECT_EQ(connectTo(target()), "Closed on read");
    }
}

// ---- The wrapper -----------------------------------------------------------------

TEST_F(ProxySocketTest, PassesTimeoutOnAndShowsTheWrappedTraffic)
{
    useProxy(ProxySettings::socks4);
    make(bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    // The timeout is set on the outer socket after the wrapped one has been handed over, so it has
    // to be passed on when reading and not just once in the constructor.
    socket->timeout = 2500;
    EXPECT_EQ(connectTo(target()), "");
    EXPECT_EQ(peer->timeoutSeen, 2500);
    socket->timeout = 700;
    EXPECT_EQ(afterHandshake(), targetData);
    // A later change must reach the wrapped socket as well, so the value is passed on again for
    // reads after the handshake.
    EXPECT_EQ(peer->timeoutSeen, 700);
    socket->write("x", 1);
    // The counters include the handshake: 8 reply bytes and the target's data came in, and 9
    // request bytes (4 of header, 4 of address, 1 for the user id) and the single "x" went out.
    EXPECT_EQ(socket->totalBytesIn, 8u + targetData.size());
    EXPECT_EQ(socket->totalBytesOut, 9u + 1u);
    EXPECT_EQ(socket->bytesAvailable(), 0);
    EXPECT_TRUE(socket->active());
    // End of stream follows the open state here: with no bytes left the socket is not at its end
    // until it is closed.
    EXPECT_FALSE(socket->eof());
    socket->close();
    EXPECT_FALSE(socket->active());
    EXPECT_TRUE(socket->eof());
}

TEST_F(ProxySocketTest, BindNeverInvolvesTheProxy)
{
    // A proxy with an unset port is configured, so looking it up by mistake would store a default
    // and fail the last check.
    useProxy(ProxySettings::socks5, "127.0.0.9", -1);
    make("");
    socket->bind(HostAddr(0, 7146));
    EXPECT_EQ(peer->bound, HostAddr(0, 7146));
    // Unlike open through a proxy, the outer and the wrapped socket hold the same address after
    // bind.
    EXPECT_EQ(socket->host, HostAddr(0, 7146));
    EXPECT_TRUE(config.stored.empty());
}

TEST_F(ProxySocketTest, PasswordIsNeverLogged)
{
    withLogin("alice", "TopSecret1");
    // These are the two kinds that send a password. Both scripts refuse the login, so the lines of
    // a failing connection are searched too.
    for (int32_t type : {ProxySettings::http, ProxySettings::socks5}) {
        useProxy(type);
        make(type == ProxySettings::http ? "HTTP/1.1 407 No\r\n\r\n" : bytes({5, 2, 1, 1}));
        EXPECT_NE(connectTo(target()), "");
    }
    // The count makes sure that there are lines to search; with an empty log the loop below would
    // pass without checking anything.
    ASSERT_EQ(logLines().size(), 2u);
    for (const std::string& line : logLines()) EXPECT_EQ(line.find("TopSecret1"), std::string::npos) << line;
}

// ---- Over a real connection ------------------------------------------------------------

// A hostile proxy on a loopback port: sends its whole script at once (so the
// target's bytes share a segment with the reply), then stops sending and
// reads until the client hangs up.
class ScriptedProxyServer {
public:
    // Listens before the constructor returns, so a client can connect at once even if the thread
    // has not started yet.
    explicit ScriptedProxyServer(std::string script) : reply(std::move(script))
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system choose a free one, so tests do not collide on a
        // fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // The chosen port is known only after bind, so it is read back from the listener before
        // tests use it.
        port = ntohs(address.sin_port);
        // Started last because serveOne uses the listener and the reply.
        server = std::thread([this] { serveOne(); });
    }
    ~ScriptedProxyServer()
    {
        // The thread must finish before its listener is closed. This waits until the client hangs
        // up or a poll runs out.
        server.join();
        ::close(listener);
    }

    uint16_t port = 0;

private:
    void serveOne()
    {
        pollfd p{listener, POLLIN, 0};
        // Gives up after 5 seconds without a client, so a test that fails before connecting does
        // not hang in the destructor.
        if (::poll(&p, 1, 5000) <= 0) return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char drain[256];
        // Reading on until the client closes matters: closing a TCP socket with unread input can
        // reset the connection, and the client could then lose a reply it has not read yet. Each
        // wait is limited to 5 seconds.
        for (pollfd q{fd, POLLIN, 0}; ::poll(&q, 1, 5000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0;) {
        }
        ::close(fd);
    }

    std::string reply;
    int listener = -1;
    std::thread server;
};

TEST(ProxySocketLoopback, HostileRepliesOverTcpEndTheConnectionWithoutReadingPastThem)
{
    const std::string target = "target stream";
    // The scripts hold all answers of the handshake in one string, since the server sends them
    // without waiting for the requests.
    struct Case {
        int32_t type;
        std::string script;
        const char* failure;
    } cases[] = {
        {ProxySettings::socks5, bytes({5, 0, 5, 0, 0, 3, 255}) + std::string(255, 'n') + bytes({0, 80}) + target, ""},
        {ProxySettings::socks5, bytes({5, 0, 5, 0, 0, 9, 1, 2, 3, 4, 0, 80}) + target,
         "SOCKS5 proxy error: Bad response from SOCKS server"},
        {ProxySettings::socks5, bytes({5, 0, 5, 0, 0, 3, 200}) + std::string(50, 'n'), "Closed on read"},
        {ProxySettings::http, "HTTP/1.1 200 " + std::string(1000, 'x') + "\r\n\r\n" + target,
         "HTTP/1.1 proxy error: Error initiating connection"},
        {ProxySettings::http, "HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\n" + target, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 20));
        // Declared before the client socket and so destroyed after it. The server thread can then
        // see the hang-up and be joined.
        ScriptedProxyServer proxy(c.script);
        FakeConfig config;
        config.settings.type = c.type;
        copyText(config.settings.host, "127.0.0.1");
        // The real proxy port is set here, so no default is filled in.
        config.settings.port = proxy.port;
        ProxySocket socket(std::make_unique<TcpSocket>(), config);
        socket.timeout = 3000;
        std::string failure = thrownMessage([&] {
            // Nothing needs to listen at this target address: the connection goes to the proxy,
            // and the target appears only inside the request.
            socket.open(HostAddr(0x7F000001u, 9));
            socket.connect();
        });
        if (*c.failure) {
            EXPECT_EQ(failure, c.failure);
        } else {
            // The marker is compared directly here, because this test does not use the fixture and
            // its connectTo.
            EXPECT_EQ(failure, "(nothing thrown)");
            std::string got(target.size(), '\0');
            socket.read(got.data(), int32_t(got.size()));
            EXPECT_EQ(got, target);
        }
        // Hanging up ends the server's drain loop, so the join in its destructor does not have to
        // wait for the timeout.
        socket.close();
    }
}

TEST(ProxySocketFactoryTest, MakesProxySocketsAroundCountedTcpSockets)
{
    FakeServices fake;
    FakeConfig config;
    ProxySocketFactory factory(config);
    std::unique_ptr<Socket> made = factory.makeSocket(fake);
    // The factory returns the base type, so the cast checks that a proxy wrapper was made and not
    // a bare TCP socket.
    ASSERT_NE(dynamic_cast<ProxySocket*>(made.get()), nullptr);
    // The new socket is tied to the services passed in, carries the default timeout, and stays
    // inactive until somebody opens it.
    EXPECT_EQ(made->counted, &fake);
    EXPECT_EQ(made->timeout, Socket::defaultTimeout);
    EXPECT_FALSE(made->active());
}

}  // namespace
