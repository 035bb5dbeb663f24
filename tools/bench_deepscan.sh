#!/usr/bin/env bash
# Deep-scan throughput on a page-cached image of real mixed content, against
# `cat image >/dev/null` and PhotoRec on the same image, in one run: MB/s of
# each, the ratios, the scan's peak resident size and processor time; then
# how much longer than reading alone a scan of a source held to 100 MB/s
# takes, and the peak resident size of scans of two sparse 2 TiB images, one
# with pieces of the mixed image spread over it and one that also holds a
# million files found by their signature. The machine's load average is
# printed at the start and the end: timings on a busy machine are noisy.
#
#   tools/bench_deepscan.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build) holds bench/parsediskfile/deepscan_bench
# (built here when missing). WORK_DIR (default /tmp/solvane-bench-deepscan)
# keeps the 4 GiB image between runs: an MBR disk with one exFAT volume
# written through exfat-fuse, holding about 2 GiB of real files — the public
# samples (camera JPEGs, GoPro MP4s, spreadsheets, a Word file) and media made
# here with ImageMagick and ffmpeg, copied into numbered folders, every copy
# of a JPEG or MP3 made different by a tail of its own.
#
# Needs root (loop device, FUSE mount, dropping the page cache). PhotoRec
# comes from the testdisk package; scripts/setup installs it.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/solvane-bench-deepscan}
public=${SOLVANE_PUBLIC_SAMPLES:-$(cd "$here/.." && pwd)/shared/fixtures/public}
image="$work/mixed-4g.img"
readonly IMAGE_BYTES=$((4 << 30)) START=2048 FILL_BYTES=$((2 << 30))

[ "$(id -u)" -eq 0 ] || { echo "bench_deepscan: needs root (loop device, FUSE, page cache)" >&2; exit 1; }
mkdir -p "$work"

mounted=""
loopdev=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null || true
  [ -n "$loopdev" ] && losetup -d "$loopdev" 2>/dev/null || true
}
trap cleanup EXIT

make_pool() {
  local pool=$1
  rm -rf "$pool"
  mkdir -p "$pool"
  if [ -d "$public/samples" ]; then
    local s="$public/samples"
    cp "$s"/exif-samples/jpg/exif-org/*.jpg "$s"/exif-samples/jpg/gps/*.jpg "$s"/exif-samples/jpg/hdr/*.jpg \
      "$s"/exif-samples/heic/*.HEIC "$s"/gpmf-parser/*.mp4 "$s"/xlrd/*.xls "$s"/olefile/*.doc "$pool/" 2>/dev/null || true
  fi
  local ff="ffmpeg -y -nostdin -hide_banner -loglevel error"
  $ff -f lavfi -i testsrc2=duration=20:size=1280x720:rate=30 -f lavfi -i sine=frequency=300:duration=20 \
    -c:v libx264 -preset veryfast -b:v 4M -pix_fmt yuv420p -c:a aac -shortest "$pool/clip720.mp4"
  $ff -f lavfi -i testsrc=duration=15:size=640x480:rate=25 -f lavfi -i sine=frequency=500:duration=15 \
    -c:v libx264 -preset veryfast -b:v 2M -pix_fmt yuv420p -c:a aac -shortest "$pool/clip.mov"
  $ff -f lavfi -i testsrc=duration=10:size=640x480:rate=25 -f lavfi -i sine=frequency=600:duration=10 \
    -c:v mpeg4 -q:v 4 -c:a pcm_s16le -shortest "$pool/clip.avi"
  $ff -f lavfi -i sine=frequency=440:duration=120 -c:a libmp3lame -b:a 192k "$pool/song.mp3"
  $ff -f lavfi -i sine=frequency=880:duration=30 -c:a pcm_s16le "$pool/tone.wav"
  local i
  for i in 1 2 3; do
    convert -size 2400x1600 plasma:fractal -seed $i -quality 92 "$pool/photo$i.jpg"
  done
  convert -size 1600x1000 gradient:red-blue -type TrueColor -depth 8 -compress none "$pool/scan.tif"
  convert -size 1200x900 gradient:white-green "BMP3:$pool/picture.bmp"
  convert -size 1200x900 gradient:yellow-navy "$pool/picture.png"
  head -c 3000000 /dev/urandom | base64 >"$pool/notes.txt"
  (cd "$pool" && zip -q texts.zip notes.txt)
}

build_image() {
  echo "building $image (once; kept for later runs)"
  local pool="$work/pool"
  make_pool "$pool"
  local poolBytes
  poolBytes=$(du -sb "$pool" | cut -f1)
  local copies=$(((FILL_BYTES + poolBytes - 1) / poolBytes))
  rm -f "$image"
  # Written out, not sparse: every sector is in the page cache like a real file's.
  dd if=/dev/zero of="$image" bs=1M count=$((IMAGE_BYTES >> 20)) status=none
  printf 'label: dos\nstart=%s, type=7\n' $START | sfdisk --quiet --no-reread --no-tell-kernel "$image" >/dev/null
  loopdev=$(losetup --find --show --offset $((START * 512)) "$image")
  mkfs.exfat -L BENCH "$loopdev" >/dev/null
  mounted="$work/mnt"
  mkdir -p "$mounted"
  mount.exfat-fuse "$loopdev" "$mounted"
  local k f
  for ((k = 1; k <= copies; k++)); do
    local dir
    dir=$(printf '%s/DCIM/%03dMEDIA' "$mounted" "$k")
    mkdir -p "$dir"
    for f in "$pool"/*; do
      case "$f" in
        *.jpg | *.mp3) { cat "$f"; printf 'copy %05d' "$k"; } >"$dir/$(basename "$f")" ;;
        *) cp "$f" "$dir/" ;;
      esac
    done
  done
  sync -f "$mounted"
  df -h "$mounted" | tail -1
  umount "$mounted"
  mounted=""
  losetup -d "$loopdev"
  loopdev=""
  rm -rf "$pool"
}

[ -f "$image" ] && [ "$(stat -c %s "$image")" -eq $IMAGE_BYTES ] || build_image

bench="$build/bench/parsediskfile/deepscan_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target deepscan_bench -j2
fi

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"

drop_cache() { sync && echo 3 >/proc/sys/vm/drop_caches; }
secs() { # secs COMMAND...: wall seconds of the command
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  t1=$EPOCHREALTIME
  awk "BEGIN { printf \"%.3f\", $t1 - $t0 }"
}
best_of() { # best_of N COMMAND...
  local n=$1 best="" t
  shift
  for ((i = 0; i < n; i++)); do
    t=$(secs "$@")
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  echo "$best"
}

mb=$((IMAGE_BYTES / 1000000))
drop_cache
cold=$(secs cat "$image")
cat "$image" >/dev/null
catT=$(best_of 3 cat "$image")
echo "cat: cold $cold s; page-cached best of 3: $catT s ($(awk "BEGIN { printf \"%.0f\", $mb / $catT }") MB/s)"

cat "$image" >/dev/null
/usr/bin/time -v "$bench" "$image" 3 2>"$work/time.txt" | tee "$work/scan.txt"
best=$(grep '^best' "$work/scan.txt" | awk '{print $2}')
scanT=$(awk "BEGIN { printf \"%.3f\", $mb / $best }")
rss=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s / 3 }' "$work/time.txt")
ratio=$(awk "BEGIN { printf \"%.2f\", $catT / $scanT }")
echo "deep scan: best $best MB/s ($scanT s), $cpu s of processor time a scan, peak RSS $rss MiB (/usr/bin/time), ratio to cat $ratio"

command -v photorec >/dev/null 2>&1 || echo "photorec: not installed (scripts/setup installs testdisk)"
if command -v photorec >/dev/null 2>&1; then
  out="$work/photorec"
  rm -rf "$out" "$out".*
  cat "$image" >/dev/null
  t0=$EPOCHREALTIME
  # photorec writes its log into the current folder.
  (cd "$work" && photorec /log /d "$out" /cmd "$image" partition_none,options,paranoid_no,fileopt,everything,enable,search \
    >"$work/photorec.txt" 2>&1) || true
  t1=$EPOCHREALTIME
  prT=$(awk "BEGIN { printf \"%.3f\", $t1 - $t0 }")
  prFiles=$(find "$out".* -type f 2>/dev/null | wc -l)
  echo "photorec: $prT s ($(awk "BEGIN { printf \"%.0f\", $mb / $prT }") MB/s), $prFiles files; the deep scan is $(awk "BEGIN { printf \"%.1f\", $prT / $scanT }") times as fast"
  rm -rf "$out" "$out".*
fi

# Keep-up: the first 512 MiB through a source held to 100 MB/s, read alone
# and scanned.
"$bench" "$image" 1 --limit-mbps 100 --sectors 1048576 | grep -E '^(reading alone|keep-up)'

# Memory: sparse 2 TiB images (made once, kept), scanned whole.
sparse="$work/sparse-2t.img"
hits="$work/hits-2t.img"
[ -f "$sparse" ] || "$bench" --make-sparse "$sparse" --from "$image"
[ -f "$hits" ] || "$bench" --make-sparse "$hits" --from "$image" --hits 1000000
for img in "$sparse" "$hits"; do
  /usr/bin/time -v "$bench" "$img" 1 2>"$work/time.txt" >"$work/scan.txt"
  rss=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
  echo "$(basename "$img"): $(grep -o '[0-9]* file hits, [0-9]* carved files' "$work/scan.txt"), scan $(grep -o 'scan [0-9.]* s' "$work/scan.txt" | head -1 | cut -d' ' -f2) s, peak RSS $rss MiB"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
