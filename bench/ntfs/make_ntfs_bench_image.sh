#!/usr/bin/env bash
# Makes the image the NTFS listing benchmark reads: a 2 GiB NTFS volume
# (sparse) holding 200,000 small files in 200 folders, written through
# ntfs-3g. Needs root (FUSE). Takes several minutes.
#   make_ntfs_bench_image.sh OUT.img
set -euo pipefail
out=${1:?usage: make_ntfs_bench_image.sh OUT.img}
work=$(mktemp -d)
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
rm -f "$out"
truncate -s 2G "$out"
mkntfs -F -Q -L BENCH -H 255 -S 63 "$out" >/dev/null
mkdir -p "$work/mnt"
ntfs-3g -o no_detach "$out" "$work/mnt" &
daemon=$!
for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
python3 - "$work/mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):
    os.makedirs(f'{root}/d{d:03d}', exist_ok=True)
    for i in range(1000):
        with open(f'{root}/d{d:03d}/f{i:05d}.txt', 'w') as f:
            f.write('x' * (i % 3000))
PY
umount "$work/mnt"
while kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
echo "$out: 200,000 files"
