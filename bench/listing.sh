#!/usr/bin/env bash
# `ls -l` of a container with 10,000 frames through rvffs, against `ls -l` of
# a directory of 10,000 files through bindfs. Each run starts from a fresh
# mount, so nothing is cached; prints medians of RUNS runs and the ratio.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-10000}
src=$work/src; files=$work/files; m1=$work/rvffs; m2=$work/bindfs
mkdir -p "$src" "$files" "$m1" "$m2"
bench_mounts=("$m1" "$m2")

"$build/rvfgen" --name LONG --audio none --width 64 --height 32 --bits 14 --frames "$frames" "$src" >/dev/null
(cd "$files" && seq -f "LONG_%06g.dng" 0 $((frames - 1)) | xargs touch)
# The index file is written by the first look; build it once outside the timing.
"$build/rvffs" -f "--rvf-dir=$src" "$m1" >/dev/null 2>&1 &
wait_mount "$m1"; ls "$m1/LONG.RVF" > /dev/null; fusermount3 -u "$m1"; wait

time_ls() {
  local t0 t1
  t0=$(now)
  ls -l "$1" > /dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

a=(); b=()
for i in $(seq "$runs"); do
  "$build/rvffs" -f "--rvf-dir=$src" "$m1" >/dev/null 2>&1 &
  wait_mount "$m1"
  a+=("$(time_ls "$m1/LONG.RVF")")
  fusermount3 -u "$m1"; wait
  bindfs "$files" "$m2"; wait_mount "$m2"
  b+=("$(time_ls "$m2")")
  fusermount3 -u "$m2"
done
ta=$(printf '%s\n' "${a[@]}" | median)
tb=$(printf '%s\n' "${b[@]}" | median)
printf 'cores: %s, %s names, median of %s runs\n' "$(nproc)" "$frames" "$runs"
printf 'ls -l rvffs container: %.3f s\n' "$ta"
printf 'ls -l bindfs directory: %.3f s\n' "$tb"
printf 'ratio rvffs/bindfs time: %.2f\n' "$(echo "$ta / $tb" | bc -l)"
