#include "core/SystemServices.h"

#include "core/StatCounters.h"

SystemServices::SystemServices() : eventLog(std::make_unique<EventLog>())
{
    stats().reset();
}

SystemServices::~SystemServices() = default;
