#!/usr/bin/env bash
# Speed of `solvane recover` on 1 GiB of files from a page-cached image,
# beside `tsk_recover` (The Sleuth Kit) on the same image and `cp -r` of the
# same files from the image mounted read-only through ntfs-3g.
#
#   tools/bench_recover.sh [SOLVANE] [WORK_DIR] [OUT_DIR]
#
# Three rounds; take the best figure of each (writeback of the previous
# round's output can slow the next one down).
#
# SOLVANE defaults to build/src/app/solvane; WORK_DIR (default
# /tmp/solvane-bench-recover) holds the image (kept for later runs); the
# copies go to OUT_DIR (default WORK_DIR; /dev/shm takes the target disk's
# writeback out of the figures). Making the image needs root (ntfs-3g mount). Each copy
# goes to the same file system; the output is dropped between runs.
set -euo pipefail
export LC_ALL=C.UTF-8 PATH="$PATH:/usr/sbin:/sbin"
solvane=$(realpath "${1:-build/src/app/solvane}")
work=${2:-/tmp/solvane-bench-recover}
out=${3:-$work}
image=$work/ntfs-1g.img
mnt=$work/mnt
mkdir -p "$work" "$mnt" "$out"

for tool in mkntfs ntfs-3g tsk_recover; do
  command -v "$tool" >/dev/null || { echo "bench_recover: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$image" ]; then
  echo "== making $image: 1 GiB of files (200 of 4 MiB, 2000 of 64 KiB, 4000 of 4 KiB)"
  truncate -s 1400M "$image.part"
  mkntfs -F -Q -L BENCH "$image.part" >/dev/null 2>&1
  ntfs-3g "$image.part" "$mnt"
  mkdir -p "$mnt/Video" "$mnt/Photos" "$mnt/Docs"
  for i in $(seq -w 1 200); do head -c 4194304 /dev/urandom >"$mnt/Video/clip_$i.mp4"; done
  for i in $(seq -w 1 2000); do head -c 65536 /dev/urandom >"$mnt/Photos/IMG_$i.JPG"; done
  for i in $(seq -w 1 4000); do head -c 4096 /dev/urandom >"$mnt/Docs/note_$i.txt"; done
  sync -f "$mnt"
  umount "$mnt"
  mv "$image.part" "$image"
fi

bytes_in() { du -sb --apparent-size "$1" | cut -f1; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f MB/s", b / 1048576 / s }'; }
run() {  # run NAME OUT_DIR COMMAND...
  local name=$1 out=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  sync
  sleep 3  # let the writeback of the previous round settle
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  local secs bytes
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  bytes=$(bytes_in "$out")
  printf '%-28s %8.2f s  %6.0f MiB  %s\n' "$name" "$secs" "$((bytes / 1048576))" "$(mbps "$bytes" "$secs")"
  rm -rf "$out"
}

cat "$image" >/dev/null  # into the page cache
echo "== $(basename "$image"), page-cached; output on $(df --output=fstype "$out" | tail -1)"
for round in 1 2 3; do
  run "solvane recover" "$out/out-solvane" "$solvane" recover "$image" --to "$out/out-solvane"
  run "tsk_recover -a" "$out/out-tsk" tsk_recover -a "$image" "$out/out-tsk"
  ntfs-3g -o ro "$image" "$mnt"
  cat "$image" >/dev/null
  run "cp -r (ntfs-3g, read-only)" "$out/out-cp" cp -r "$mnt/." "$out/out-cp"
  umount "$mnt"
done
