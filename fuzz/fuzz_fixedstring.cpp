// Arbitrary bytes through every FixedString conversion, base64 decoding and the
// text-encoding detector; the result must always stay inside the buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FixedString.h"
#include "core/HostAddr.h"
#include "core/TextUtil.h"
#include "core/UniqueId.h"
#include "formats/TextEncoding.h"

namespace {

constexpr int kindCount = 9;

void checkBounded(const FixedString& s)
{
    if (strnlen(s.data, sizeof s.data) >= sizeof s.data) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool converterInstalled = (setLocalCharsetConverter(toLocalCharset), true);
    (void)converterInstalled;
    if (size < 1) return 0;

    // The first byte picks one conversion of the 81 (all of them for every input
    // made each run 81 times slower without finding more); the rest is the text,
    // which ends at its first NUL.
    const StringKind from = StringKind(data[0] % kindCount);
    const StringKind to = StringKind(data[0] / kindCount % kindCount);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    FixedString s(text.c_str(), from);
    s.recode(to);
    checkBounded(s);
    // and back again, since decoders then see what the encoders wrote
    s.recode(from);
    checkBounded(s);

    FixedString b64(text.c_str(), StringKind::Base64);
    b64.recode(StringKind::Plain);
    checkBounded(b64);

    // A round trip through the encoder gives the text back (up to the first NUL and the cut).
    FixedString plain(text.c_str(), StringKind::Plain);
    std::unique_ptr<char[]> encoded = base64Encode(plain.text());
    FixedString decoded(encoded.get(), StringKind::Base64);
    decoded.recode(StringKind::Plain);
    size_t n = strlen(decoded.text());
    if (strncmp(decoded.text(), plain.text(), n) != 0) abort();

    FixedString word;
    word.setWord(text.c_str());
    checkBounded(word);

    detectEncoding(text.c_str(), data[0] & 1);
    std::unique_ptr<char16_t[]> wide = utf8ToWide(text.c_str());

    UniqueId id;
    id.fromText(text.c_str());
    HostAddr host;
    host.fromIPText(text.c_str(), 7144);
    return 0;
}
