/*
 * Translates the channel enumerations to display text and back through constant tables. Going to
 * text, the enum value is the index into an array of names; going back, a list of name and number
 * pairs is searched without regard to case. Both directions fall back to entry or value 0, so
 * callers need no error path.
 */
#include "channel/ChannelTypes.h"

#include <strings.h>

namespace {

// N is deduced from the table, so the bound follows its length. PLS is 9 and typeNames has entries
// 0 to 8, so it gets names[0], "UNKNOWN".
template <int N>
const char* nameFrom(const char* const (&names)[N], int32_t value)
{
    return value >= 0 && value < N ? names[value] : names[0];
}

struct NamedValue {
    const char* name;
    int32_t value;
};

template <int N>
int32_t valueFrom(const NamedValue (&table)[N], const char* name)
{
    if (!name) return 0;
    for (const NamedValue& entry : table)
        if (strcasecmp(entry.name, name) == 0) return entry.value;
    return 0;
}

// Indexed by ContentType; the playlist values have no name of their own.
const char* const typeNames[] = {"UNKNOWN", "RAW", "MP3", "OGG", "MOV", "MPG", "NSV", "WMA", "WMV"};
const char* const typeExtensions[] = {"stream", "stream", "mp3", "ogg", "mov", "stream", "nsv", "wma", "wmv"};

// The numbers are ContentType values and must change with that enum; the order of the pairs is
// free because each name occurs once.
const NamedValue typesByName[] = {
    {"MP3", 2}, {"OGG", 3}, {"RAW", 1}, {"MOV", 4}, {"MPG", 5}, {"NSV", 6},
    {"WMA", 7}, {"WMV", 8}, {"PLS", 9}, {"M3U", 9}, {"ASX", 10},
};

const char* const protocolNames[] = {"UNKNOWN", "VELMORAY", "HTTP", "FILE", "MMS"};
const NamedValue protocolsByName[] = {{"VELMORAY", 1}, {"HTTP", 2}, {"FILE", 3}, {"MMS", 4}};

const char* const sourceTypeNames[] = {"NONE", "VELMORAY", "SHOUTCAST", "ICECAST", "URL"};

// Position is the status value, so a status inserted in the enum needs its name at the same place
// here.
const char* const statusNames[] = {"NONE",      "WAIT",  "CONNECT", "REQUEST", "CLOSE", "RECEIVE",
                                   "BROADCAST", "ABORT", "SEARCH",  "NOHOSTS", "IDLE",  "ERROR"};

}  // namespace

const char* getTypeName(ContentType type) { return nameFrom(typeNames, int32_t(type)); }
const char* getTypeExtension(ContentType type) { return nameFrom(typeExtensions, int32_t(type)); }
ContentType getTypeFromName(const char* name) { return ContentType(valueFrom(typesByName, name)); }

const char* getProtocolName(SourceProtocol protocol) { return nameFrom(protocolNames, int32_t(protocol)); }
SourceProtocol getProtocolFromName(const char* name) { return SourceProtocol(valueFrom(protocolsByName, name)); }

const char* getSourceTypeName(SourceType type) { return nameFrom(sourceTypeNames, int32_t(type)); }
const char* getStatusName(ChannelStatus status) { return nameFrom(statusNames, int32_t(status)); }
