#include "core/Exceptions.h"

#include <cstring>

GeneralException::GeneralException(const char* text, int32_t errorCode) : code(errorCode)
{
    if (!text) text = "";
    std::strncpy(message, text, maxMessage);
    message[maxMessage] = 0;
}
