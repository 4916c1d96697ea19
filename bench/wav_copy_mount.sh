#!/usr/bin/env bash
# Copying the whole WAV of a recording with 30 minutes of audio through the
# rvffs mount, against copying a real file of the same size through the same
# mount. Prints medians of RUNS runs and the ratio (real-file time / WAV
# time: 1 means the WAV copies as fast as a real file).
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
minutes=${MINUTES:-30}
src=$work/src; m=$work/mnt
mkdir -p "$src" "$m"
bench_mounts=("$m")

"$build/rvfgen" --name LONGTALK --audio tone --width 64 --height 32 --frames $((minutes * 60 * 25)) "$src" >/dev/null
"$build/rvffs" -f "--rvf-dir=$src" "$m" >/dev/null 2>&1 &
wait_mount "$m"
size=$(stat -c %s "$m/LONGTALK.RVF/LONGTALK.wav")
head -c "$size" /dev/urandom > "$src/same_size.bin"
cat "$src/same_size.bin" "$src/LONGTALK.RVF" > /dev/null

time_copy() {
  local t0 t1
  t0=$(now)
  cp "$1" "$work/copy.out"
  t1=$(now)
  rm -f "$work/copy.out"
  echo "$t1 - $t0" | bc -l
}

a=(); b=()
for i in $(seq "$runs"); do
  a+=("$(time_copy "$m/LONGTALK.RVF/LONGTALK.wav")")
  b+=("$(time_copy "$m/same_size.bin")")
done
ta=$(printf '%s\n' "${a[@]}" | median)
tb=$(printf '%s\n' "${b[@]}" | median)
printf 'cores: %s, WAV of %s minutes: %s bytes, median of %s runs\n' "$(nproc)" "$minutes" "$size" "$runs"
printf 'copy NAME.wav through the mount:      %.3f s\n' "$ta"
printf 'copy a real file through the mount:   %.3f s\n' "$tb"
printf 'ratio real/wav time: %.2f\n' "$(echo "$tb / $ta" | bc -l)"
