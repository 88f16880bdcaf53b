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

    std::string text(reinterpret_cast<const char*>(data), size);  // the text ends at its first NUL

    for (int from = 0; from < kindCount; ++from) {
        for (int to = 0; to < kindCount; ++to) {
            FixedString s(text.c_str(), StringKind(from));
            s.recode(StringKind(to));
            checkBounded(s);
            // and back again, since decoders then see what the encoders wrote
            s.recode(StringKind(from));
            checkBounded(s);
        }
    }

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

    detectEncoding(text.c_str(), size & 1);
    std::unique_ptr<char16_t[]> wide = utf8ToWide(text.c_str());

    UniqueId id;
    id.fromText(text.c_str());
    HostAddr host;
    host.fromIPText(text.c_str(), 7144);
    return 0;
}
