#include "core/ThreadRecord.h"

#include <exception>

#include "core/Log.h"

int runThreadBody(ThreadRecord* record)
{
    try {
        return record->func(record);
    } catch (const std::exception& e) {
        logErrorMessage("Thread ended by an error: %s", e.what());
    } catch (...) {
        logErrorMessage("Thread ended by an unknown error");
    }
    return -1;
}
