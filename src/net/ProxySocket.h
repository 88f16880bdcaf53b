#pragma once
// The socket of every outgoing connection. When the settings name a proxy,
// open goes to the proxy instead of the target and connect performs the
// proxy's handshake (HTTP/1.1 CONNECT, SOCKS4, SOCKS4a or SOCKS5), so that the
// stream afterwards leads to the target; without one both pass straight
// through. Everything else is the wrapped socket's, and listening or accepting
// never involves the proxy.

#include <cstdint>
#include <memory>

#include "core/Socket.h"
#include "core/SystemServices.h"

// The proxy settings as one connection sees them.
struct ProxySettings {
    enum Type : int32_t { none = 0, http = 1, socks4 = 2, socks4a = 3, socks5 = 4 };
    static constexpr int textCapacity = 128;

    int32_t type = none;
    char host[textCapacity] = {};  // name or dotted address, optionally with ":port"
    int32_t port = -1;             // negative: the type's default
    bool authenticate = false;     // send login and pass (HTTP and SOCKS5 only)
    char login[textCapacity] = {};
    char pass[textCapacity] = {};

    // A proxy is named: open goes to it.
    bool inUse() const { return type != none && host[0] != 0; }
    // A proxy of a known kind is named: connect performs its handshake.
    bool active() const { return type >= http && type <= socks5 && host[0] != 0; }
    // SOCKS4 carries only numeric addresses; every other kind can send a name.
    bool resolvesNames() const { return type != socks4; }
    // 8080 for HTTP, 1080 for the SOCKS kinds, 0 for an unknown type.
    int32_t defaultPort() const;
};

// Where a ProxySocket reads the proxy settings, afresh at each open and
// connect, and keeps the default port it fills in. The settings layer gives it.
class ProxyConfig {
public:
    virtual ProxySettings proxySettings() const = 0;
    virtual void storeProxyPort(int32_t port) = 0;

protected:
    ~ProxyConfig() = default;
};

class ProxySocket : public Socket {
public:
    ProxySocket(std::unique_ptr<Socket> wrapped, ProxyConfig& config);

    int32_t read(void* dest, int32_t n) override;
    bool readsAsItComes() override { return inner->readsAsItComes(); }
    int32_t readSome(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    void close() override { inner->close(); }
    void interrupt() override { inner->interrupt(); }
    bool hungUp() override { return inner->hungUp(); }
    bool waitForInput(int32_t ms) override { return inner->waitForInput(ms); }
    void wakeWaiter() override { inner->wakeWaiter(); }
    void setReadDeadline(int32_t ms) override { inner->setReadDeadline(ms); }
    bool readDeadlinePassed() const override { return inner->readDeadlinePassed(); }

    void open(const HostAddr& target) override;
    void bind(const HostAddr& local) override;
    void connect() override;
    bool active() override { return inner->active(); }
    std::unique_ptr<Socket> accept() override;
    int pollHandle() const override { return inner->pollHandle(); }
    int releaseHandle() override { return inner->releaseHandle(); }
    std::unique_ptr<Socket> acceptWaiting() override { return wrapped().acceptWaiting(); }
    int32_t peekArrived(char* dest, int32_t n) override { return inner->peekArrived(dest, n); }
    int32_t bytesAvailable() override { return inner->bytesAvailable(); }
    HostAddr localAddress() override { return inner->localAddress(); }

    // Longest reply line of an HTTP proxy, line end included, and the most
    // header lines read after its status line.
    static constexpr int32_t replyLineCapacity = 256;
    static constexpr int32_t maxReplyHeaderLines = 100;

private:
    // The owner sets timeout and counted on this object; the wrapped socket
    // waits and counts, so it takes them over before every operation.
    Socket& wrapped();
    // The wrapped socket's traffic totals and rates, shown as this socket's.
    void takeTraffic();

    void connectHttp(const ProxySettings& proxy);
    void connectSocks4(const ProxySettings& proxy);
    void connectSocks5(const ProxySettings& proxy);
    void authenticateSocks5(const ProxySettings& proxy);
    void skipBoundAddress(uint8_t addressType);

    void send(const uint8_t* bytes, size_t n);
    void receive(uint8_t* bytes, int32_t n);
    // One reply line without its CR LF; false when it did not end within the capacity.
    bool readReplyLine(char (&line)[replyLineCapacity]);

    std::unique_ptr<Socket> inner;
    ProxyConfig& config;
    // The settings open read; connect performs the handshake they name.
    ProxySettings route;
};

// Makes every socket a ProxySocket around a fresh TCP socket.
class ProxySocketFactory final : public SocketFactory {
public:
    explicit ProxySocketFactory(ProxyConfig& settings) : config(settings) {}
    std::unique_ptr<Socket> makeSocket(SystemServices& counted) override;

private:
    ProxyConfig& config;
};
