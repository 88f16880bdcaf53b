#include "channel/FrameBitrate.h"

#include <array>

namespace {

using namespace FrameHeaderLayout;

struct Frame {
    bool adts = false;
    uint32_t sampleRate = 0;
    uint32_t length = 0;   // bytes, header included
    uint32_t samples = 0;  // per frame
    uint32_t kbits = 0;    // MPEG: from the header; ADTS: none
    uint32_t kind = 0;     // what the next frames must match: the version and layer bits, or ADTS
};

// Bitrates in kbit/s by index (0: free format, which carries none; 15: invalid).
constexpr std::array<std::array<uint16_t, 16>, 5> mpegBitrates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2/2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2/2.5 layers II, III
}};
constexpr std::array<uint32_t, 3> mpeg1Rates = {44100, 48000, 32000};
constexpr std::array<uint32_t, 13> adtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

bool readMpeg(const uint8_t* h, Frame& f)
{
    if (h[0] != syncByte || (h[1] & mpegSyncMask) != mpegSyncMask) return false;
    const uint32_t version = (h[1] >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const uint32_t layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
    const uint32_t rateIndex = h[2] >> 4;
    const uint32_t sampleIndex = (h[2] >> 2) & 3;
    if (version == 1 || layer == 0 || sampleIndex == 3) return false;
    const bool mpeg1 = version == 3;
    const size_t table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    f.kbits = mpegBitrates[table][rateIndex];
    if (f.kbits == 0) return false;
    f.sampleRate = mpeg1Rates[sampleIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const uint32_t padding = (h[2] >> 1) & 1;
    if (layer == 3) {
        f.samples = 384;
        f.length = (12 * f.kbits * 1000 / f.sampleRate + padding) * 4;
    } else {
        f.samples = (layer == 1 && !mpeg1) ? 576 : 1152;
        f.length = f.samples / 8 * f.kbits * 1000 / f.sampleRate + padding;
    }
    f.adts = false;
    f.kind = h[1] & 0x1E;
    return f.length > mpegHeaderSize;
}

bool readAdts(const uint8_t* h, Frame& f)
{
    if (h[0] != syncByte || (h[1] & adtsSyncMask) != adtsSync) return false;
    const uint32_t sampleIndex = (h[2] >> 2) & 0x0F;
    if (sampleIndex >= adtsRates.size()) return false;
    f.sampleRate = adtsRates[sampleIndex];
    f.length = (uint32_t(h[3] & 3) << 11) | (uint32_t(h[4]) << 3) | (h[5] >> 5);
    f.samples = adtsSamplesPerBlock * ((h[6] & 3) + 1u);
    f.kbits = 0;
    f.adts = true;
    f.kind = 0x100;
    return f.length > adtsHeaderSize;
}

// Encoders aim at one of the usual rates and land near it (AAC within a few
// percent, variable-rate MP3 around it): the rate they were set to is the one
// to show. An average further than an eighth from any stays as it is.
int32_t usualBitrateNear(uint32_t kbits)
{
    static constexpr uint32_t usual[] = {8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112,
                                         128, 144, 160, 192, 224, 256, 320, 384, 448, 512};
    uint32_t nearest = usual[0];
    for (uint32_t u : usual)
        if ((u > kbits ? u - kbits : kbits - u) < (nearest > kbits ? nearest - kbits : kbits - nearest)) nearest = u;
    const uint32_t off = nearest > kbits ? nearest - kbits : kbits - nearest;
    return int32_t(off * 8 <= nearest ? nearest : kbits);
}

bool readFrame(const uint8_t* bytes, size_t n, size_t at, Frame& f)
{
    if (at + adtsHeaderSize > n) return false;
    return readMpeg(bytes + at, f) || readAdts(bytes + at, f);
}

}  // namespace

int32_t frameBitrate(const uint8_t* bytes, size_t n)
{
    for (size_t start = 0; start + adtsHeaderSize <= n; ++start) {
        Frame first;
        if (!readFrame(bytes, n, start, first)) continue;
        // Follow the run: the sum of the frames' bytes over the time they last.
        uint64_t frameBytes = 0, samples = 0;
        int32_t frames = 0;
        size_t at = start;
        Frame f = first;
        while (f.kind == first.kind && f.sampleRate == first.sampleRate && at + f.length <= n) {
            frameBytes += f.length;
            samples += f.samples;
            ++frames;
            at += f.length;
            if (!readFrame(bytes, n, at, f)) break;
        }
        if (frames < minFrameRun) continue;
        // bits per second = bytes * 8 * sampleRate / samples; in kbit/s, rounded.
        const uint64_t bitsPerSecond = frameBytes * 8 * first.sampleRate / samples;
        return usualBitrateNear(uint32_t((bitsPerSecond + 500) / 1000));
    }
    return 0;
}
