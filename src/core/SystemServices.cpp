/*
 * Supplies the overridable defaults and publishes the installed socket factory through one atomic
 * pointer, which createSocket reads without a lock.
 */
#include "core/SystemServices.h"

#include <thread>

#include "core/Socket.h"

SystemServices::SystemServices() : eventLog(std::make_unique<EventLog>()), counters(std::make_unique<StatCounters>()) {}

SystemServices::~SystemServices() = default;

void SystemServices::setSocketFactory(SocketFactory* factory) { socketFactory.store(factory, std::memory_order_release); }

void SystemServices::dropSocketFactory(SocketFactory* factory)
{
    // The pointer is cleared only while it still equals factory, so one installed since by another
    // node stays.
    socketFactory.compare_exchange_strong(factory, nullptr, std::memory_order_acq_rel);
}

std::unique_ptr<Socket> SystemServices::createSocket()
{
    SocketFactory* factory = socketFactory.load(std::memory_order_acquire);
    return factory ? factory->makeSocket(*this) : nullptr;
}

bool SystemServices::waitForInput(Socket& sock, int32_t ms) { return sock.waitForInput(ms); }

int32_t SystemServices::processorCount()
{
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; 1 keeps the promised minimum.
    return n > 0 ? int32_t(n) : 1;
}
