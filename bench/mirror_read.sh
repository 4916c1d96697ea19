#!/usr/bin/env bash
# Sequential read of a 1 GiB real file through the rvffs mirror against the
# same file through bindfs over the same directory, measured side by side.
# Prints the median of RUNS runs of each and the ratio (bindfs time / rvffs
# time: above 1 means rvffs is faster).
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
src=$work/src; m1=$work/rvffs; m2=$work/bindfs
mkdir -p "$src" "$m1" "$m2"
bench_mounts=("$m1" "$m2")
head -c $((1 << 30)) /dev/urandom > "$src/big.bin"
"$build/rvffs" -f "--rvf-dir=$src" "$m1" >/dev/null 2>&1 &
bindfs "$src" "$m2"
for i in $(seq 100); do mountpoint -q "$m1" && mountpoint -q "$m2" && break; sleep 0.05; done
cat "$src/big.bin" > /dev/null

time_read() {
  local t0 t1
  t0=$(now)
  dd if="$1" of=/dev/null bs=1M status=none
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

r1=(); r2=()
for i in $(seq "$runs"); do
  r1+=("$(time_read "$m1/big.bin")")
  r2+=("$(time_read "$m2/big.bin")")
done
t1=$(printf '%s\n' "${r1[@]}" | median)
t2=$(printf '%s\n' "${r2[@]}" | median)
printf 'cores: %s\n' "$(nproc)"
printf 'rvffs  1 GiB read: %.3f s (%.0f MiB/s)\n' "$t1" "$(echo "1024 / $t1" | bc -l)"
printf 'bindfs 1 GiB read: %.3f s (%.0f MiB/s)\n' "$t2" "$(echo "1024 / $t2" | bc -l)"
printf 'ratio bindfs/rvffs time: %.2f\n' "$(echo "$t2 / $t1" | bc -l)"
