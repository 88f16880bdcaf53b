/*
 * Keeps one process-wide pointer each to the system services and the front-end host, neither of
 * them owned. Installing stores with release and readers load with acquire, so a thread that sees
 * a pointer also sees what was written to its object before.
 */
#include "core/Services.h"

#include <atomic>
#include <cstdlib>

#include "core/AppHost.h"
#include "core/SystemServices.h"

namespace {
std::atomic<SystemServices*> currentServices{nullptr};
std::atomic<AppHost*> currentHost{nullptr};
}  // namespace

SystemServices& services()
{
    SystemServices* s = currentServices.load(std::memory_order_acquire);
    if (!s) std::abort();  // a programming error: nothing runs before the services exist
    return *s;
}

bool hasServices() { return currentServices.load(std::memory_order_acquire) != nullptr; }
void installServices(SystemServices* instance) { currentServices.store(instance, std::memory_order_release); }

// Needs an installed host; code that may run without one must ask hasAppHost() first.
AppHost& appHost() { return *currentHost.load(std::memory_order_acquire); }
bool hasAppHost() { return currentHost.load(std::memory_order_acquire) != nullptr; }
void installAppHost(AppHost* instance) { currentHost.store(instance, std::memory_order_release); }
