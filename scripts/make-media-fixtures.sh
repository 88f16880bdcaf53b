#!/usr/bin/env bash
# Makes the small media files the stream reader tests read, into
# tests/fixtures/media/. Run once by hand; the files are committed, so the tests
# never need these tools. Needs Debian's ffmpeg and vorbis-tools:
#   apt-get install ffmpeg vorbis-tools
# The committed files were made on Debian 12 with ffmpeg 5.1 and oggenc 1.4.2.
# With the same tool versions a rerun gives the same bytes; the tests check the
# files' structure, not checksums, so other versions do as well.
set -euo pipefail
cd "$(dirname "$0")/.."

out=tests/fixtures/media
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

quiet=(-hide_banner -loglevel error -nostdin -y)
# No encoder or date tags, so reruns differ as little as possible.
clean=(-map_metadata -1 -fflags +bitexact -flags:a +bitexact -flags:v +bitexact)

# Three seconds of a 440 Hz tone, mono, 22.05 kHz: the audio of every file but the MP3.
ffmpeg "${quiet[@]}" -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=3" "${clean[@]}" -ac 1 "$tmp/tone.wav"

# MP3: twelve seconds (more than one 40000-byte metadata interval) at 32 kbit/s
# constant bitrate, no ID3 tag, so the file is frames only.
ffmpeg "${quiet[@]}" -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=12" "${clean[@]}" -ac 1 \
    -c:a libmp3lame -b:a 32k \
    -id3v2_version 0 -write_xing 0 "$out/tone.mp3"

# Ogg Vorbis with the comments the reader picks up. The artist is given as
# ALBUMARTIST only, which the reader takes as the artist because "ARTIST=" is
# found inside it.
oggenc --quiet --managed --bitrate 48 --serial 1234 \
    --title "Fixture Tone" --album "Fixtures" --genre "Test" \
    --comment "ALBUMARTIST=Velmoray Tests" --comment "CONTACT=http://example.com/tone" \
    -o "$out/tone.ogg" "$tmp/tone.wav"

# QuickTime: a tiny video with the tone, the movie header before the media data
# ("faststart"), as a streamed MOV must be.
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc=size=64x48:rate=5:duration=3" -i "$tmp/tone.wav" \
    "${clean[@]}" -c:v mpeg4 -q:v 10 -c:a aac -b:a 24k -movflags +faststart -f mov "$out/tone.mov"

# MPEG program stream: MPEG-1 video and MPEG audio.
ffmpeg "${quiet[@]}" -f lavfi -i "testsrc=size=64x48:rate=25:duration=2" -i "$tmp/tone.wav" \
    "${clean[@]}" -c:v mpeg1video -b:v 100k -c:a mp2 -b:a 32k -shortest -f mpeg "$out/tone.mpg"

# Windows Media audio in an ASF file: the header object, then fixed-size data
# packets, which the tests wrap in MMS chunks.
ffmpeg "${quiet[@]}" -i "$tmp/tone.wav" "${clean[@]}" -c:a wmav2 -b:a 32k -f asf "$out/tone.wma"

ls -l "$out"
