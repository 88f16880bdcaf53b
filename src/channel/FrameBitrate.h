#pragma once
// The bitrate an MPEG audio (MP3, MP2) or ADTS (AAC) stream carries in its frame
// headers, for sources that do not say it. A run of consecutive frames is
// needed, each header where the previous frame's length says, so that stray
// bytes that look like a header count for nothing.

#include <cstddef>
#include <cstdint>

// Layout of the four-byte MPEG audio frame header and the seven-byte ADTS header.
namespace FrameHeaderLayout {
constexpr uint8_t syncByte = 0xFF;
constexpr uint8_t mpegSyncMask = 0xE0;  // second byte: the last three sync bits
constexpr uint8_t adtsSyncMask = 0xF6;  // second byte: the last four sync bits and the layer, which ADTS keeps 0
constexpr uint8_t adtsSync = 0xF0;
constexpr size_t mpegHeaderSize = 4;
constexpr size_t adtsHeaderSize = 7;
constexpr uint32_t adtsSamplesPerBlock = 1024;
}  // namespace FrameHeaderLayout

// At least this many frames in a row before a bitrate is believed.
inline constexpr int32_t minFrameRun = 4;

// The average bitrate in kbit/s of the first run of consecutive frames in
// bytes (at least minFrameRun frames, all of one kind and sample rate), as
// the usual rate within an eighth of it (an encoder set to 64 kbit/s AAC
// averages 67); 0 when there is no such run.
int32_t frameBitrate(const uint8_t* bytes, size_t n);
