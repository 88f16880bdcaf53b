/*
 * Fills the message and code that the whole exception family shares.
 */
#include "core/Exceptions.h"

#include "core/TextUtil.h"

GeneralException::GeneralException(const char* text, int32_t errorCode) : code(errorCode)
{
    copyText(message, text);
}
