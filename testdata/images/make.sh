#!/usr/bin/env bash
# Makes the two images with metadata that the stripping tests read. Run
# once by hand (needs exiftool: apt-get install libimage-exiftool-perl);
# the results are committed, so the tests and CI need no tool.
#
# The plain pictures below were encoded with libjpeg-turbo (16 x 8) and
# libpng (12 x 6); exiftool then adds EXIF with a GPS position, IPTC, XMP
# and a comment to the JPEG, and text, EXIF and time chunks to the PNG.
set -euo pipefail
cd "$(dirname "$0")"

base64 -d > metadata.jpg <<'B64'
/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsK
CwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQU
FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBT/wAARCAAIABADASIA
AhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQA
AAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3
ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWm
p6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEA
AwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSEx
BhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElK
U1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3
uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDh6KKK
/oA/nI//2Q==
B64
base64 -d > metadata.png <<'B64'
iVBORw0KGgoAAAANSUhEUgAAAAwAAAAGCAYAAAD37n+BAAAAFklEQVQYlWM84KDwn4EEwESK4uGi
AQByJgIrse2YxwAAAABJRU5ErkJggg==
B64

exiftool -q -overwrite_original \
  -EXIF:Make=Camera -EXIF:Model=Secret -EXIF:GPSLatitude=55.75 -EXIF:GPSLatitudeRef=N \
  -EXIF:GPSLongitude=37.62 -EXIF:GPSLongitudeRef=E -EXIF:DateTimeOriginal="2024:05:01 10:20:30" \
  -IPTC:Keywords=private -IPTC:City=Moscow \
  -XMP-dc:Creator="Someone" \
  -Comment="a comment" \
  metadata.jpg

exiftool -q -overwrite_original \
  -PNG:Author="Someone" -PNG:Comment="a comment" \
  -PNG:Description="Описание" \
  -PNG:ModifyDate="2024:05:01 10:20:30" \
  -EXIF:Make=Camera -EXIF:GPSLatitude=55.75 -EXIF:GPSLatitudeRef=N \
  -XMP-dc:Creator="Someone" \
  metadata.png
