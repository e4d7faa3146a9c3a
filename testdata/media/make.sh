#!/usr/bin/env bash
# Makes the small media files read by the media inspection tests. Run once
# by hand (the files are committed; tests and CI need none of these tools):
#   apt-get install sox ffmpeg flac mkvtoolnix imagemagick
# Each file is a tenth of a second of 8 kHz mono sound or a 16 x 16 video
# (32 x 16 for the one turned a quarter).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

q=(-hide_banner -loglevel error -y -fflags +bitexact -flags:v +bitexact -flags:a +bitexact)
tags=(-metadata title="Tiny Tone" -metadata artist="Vox Band" -metadata album="Small Sounds"
      -metadata date=2024 -metadata track=3/12)

# Covers.
convert-im6.q16 -size 16x16 xc:orange -fill navy -draw "rectangle 4,4 11,11" cover.jpg
convert-im6.q16 -size 16x16 xc:teal cover.png

# The sound and the picture everything is made from.
sox -n -r 8000 -c 1 "$work/tone.wav" synth 0.1 sine 440
ffmpeg "${q[@]}" -f lavfi -i "testsrc=size=16x16:rate=10:duration=0.2" -pix_fmt yuv420p "$work/video.y4m"

# MP4: movie box at the head, at the tail, and a video turned a quarter.
ffmpeg "${q[@]}" -i "$work/video.y4m" -i "$work/tone.wav" -c:v mpeg4 -c:a aac -b:a 16k \
  "${tags[@]}" -movflags +faststart head.mp4
ffmpeg "${q[@]}" -i "$work/video.y4m" -i "$work/tone.wav" -c:v mpeg4 -c:a aac -b:a 16k \
  "${tags[@]}" tail.mp4
# The turned one is 32 x 16, so that its sides differ.
ffmpeg "${q[@]}" -f lavfi -i "testsrc=size=32x16:rate=10:duration=0.2" -pix_fmt yuv420p -c:v mpeg4 \
  "${tags[@]}" rotated.mp4
# ffmpeg 5.1 no longer turns a "rotate" tag into the track matrix: write
# the quarter turn (a = 0, b = 1, c = -1, d = 0) into the one "tkhd" here.
python3 - rotated.mp4 <<'PY'
import struct, sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
i = d.index(b"tkhd") + 4
o = i + (36 if d[i] == 1 else 24) + 16
struct.pack_into(">iiiii", d, o, 0, 0x10000, 0, -0x10000, 0)
open(p, "wb").write(d)
PY

# MP3 with ID3v2.3 and v2.4, each with ID3v1 and the JPEG attached.
for v in 3 4; do
  ffmpeg "${q[@]}" -i "$work/tone.wav" -i cover.jpg -map 0 -map 1 -c:a libmp3lame -b:a 8k -c:v copy \
    -id3v2_version "$v" -write_id3v1 1 -metadata:s:v title="Cover" -metadata:s:v comment="Cover (front)" \
    "${tags[@]}" "song-v2$v.mp3"
done

# WAV with LIST INFO; AIFF with an ID3 chunk.
ffmpeg "${q[@]}" -i "$work/tone.wav" "${tags[@]}" info.wav
ffmpeg "${q[@]}" -i "$work/tone.wav" -write_id3v2 1 "${tags[@]}" id3.aiff

# Ogg Vorbis and Ogg Opus with comments.
ffmpeg "${q[@]}" -i "$work/tone.wav" -c:a libvorbis -q:a 0 "${tags[@]}" tone.ogg
ffmpeg "${q[@]}" -i "$work/tone.wav" -c:a libopus -b:a 8k "${tags[@]}" tone.opus

# FLAC with tags and the PNG as its picture.
flac --silent --force -o tone.flac "$work/tone.wav"
metaflac --remove-all-tags --set-tag="TITLE=Tiny Tone" --set-tag="ARTIST=Vox Band" \
  --set-tag="ALBUM=Small Sounds" --set-tag="DATE=2024" --set-tag="TRACKNUMBER=3" \
  --import-picture-from="3||Cover||cover.png" tone.flac
metaflac --remove --block-type=PADDING --dont-use-padding tone.flac

# Matroska: a segment title, nested SimpleTags, tracks with languages and
# flags, and the JPEG attached after a non-image attachment.
cat > "$work/tags.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Tags>
  <Tag>
    <Targets><TargetTypeValue>50</TargetTypeValue></Targets>
    <Simple><Name>ARTIST</Name><String>Vox Band</String>
      <Simple><Name>SORT_WITH</Name><String>Band, Vox</String></Simple>
    </Simple>
    <Simple><Name>ALBUM</Name><String>Small Sounds</String></Simple>
    <Simple><Name>DATE_RELEASED</Name><String>2024</String></Simple>
    <Simple><Name>PART_NUMBER</Name><String>3</String></Simple>
  </Tag>
</Tags>
XML
printf 'not a picture\n' > "$work/notes.txt"
ffmpeg "${q[@]}" -i "$work/video.y4m" -i "$work/tone.wav" -c:v mpeg4 -c:a libvorbis -q:a 0 "$work/av.mkv"
mkvmerge --quiet -o tiny.mkv --title "Tiny Tone" --global-tags "$work/tags.xml" \
  --language 0:fin --track-name "0:Picture" --default-track-flag 0:yes \
  --language 1:rus --forced-display-flag 1:yes --default-track-flag 1:no "$work/av.mkv" \
  --attachment-mime-type text/plain --attach-file "$work/notes.txt" \
  --attachment-mime-type image/jpeg --attach-file cover.jpg
