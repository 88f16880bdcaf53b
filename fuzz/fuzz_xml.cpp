// Feeds arbitrary bytes to the XML stream reader (as peer packets are read),
// then writes whatever tree it built and reads that output once more with the
// in-memory reader (as channel metadata and ASX playlists are read; those get
// arbitrary bytes in fuzz_readers and fuzz_playlist). The written copy is often
// twice the input, so reading it a byte at a time took half of every run.
// Malformed input may only end in StreamException.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "formats/XmlDocument.h"

namespace {

void touchTree(const XmlDocument& doc)
{
    if (const XmlNode* node = doc.findElement("channel")) {
        node->getAttr("name");
        node->getAttrInt("bitrate");
        node->getAttr("");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    // The reader takes a byte at a time; the harness's untraced input keeps
    // that cheap (it checks for the end before every read, so nothing throws).
    fuzz::ClosingInput in(data, size);
    XmlDocument doc;
    try {
        doc.read(in);
    } catch (const StreamException&) {
    }
    touchTree(doc);
    if (!doc.root()) return 0;

    static std::vector<uint8_t> out(1 << 18);
    BufferStream sink(out.data(), int32_t(out.size()));
    try {
        doc.write(sink);
    } catch (const StreamException&) {
    }

    XmlDocument copy;
    try {
        copy.readText(reinterpret_cast<const char*>(out.data()), size_t(sink.pos));
    } catch (const StreamException&) {
    }
    touchTree(copy);
    return 0;
}
