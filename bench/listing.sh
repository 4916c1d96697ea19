#!/usr/bin/env bash
# `ls -l` of a container with 10,000 frames through a fresh rvffs mount,
# against `ls -l` of a directory of 10,000 real files through a fresh bindfs
# mount (the files' own inodes warm in the kernel's caches, as a disk that
# was just looked at). Each run times both, in an order swapped from run to
# run; prints the medians of the times and the median [quartiles] of the
# per-run ratios rvffs/bindfs, then the same for a second `ls -l` on the
# same mounts (what the kernel's caches keep).
#
# usage: bench/listing.sh [--cores N|--cpus LIST] [--runs N] [--frames N] [--quick]
#   --cores N   rvffs, bindfs and ls pinned to processors 0..N-1 (sharing
#               them); --cpus LIST: those processors; default: unpinned
#   --quick     3 runs
# RUNS, FRAMES and CORES give the defaults.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-10000}
cores_arg=${CORES:-}
usage() { sed -n '/^# usage:/,/^# RUNS/p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --runs) runs=$2; shift ;;
    --frames) frames=$2; shift ;;
    --quick) runs=3 ;;
    -h | --help) usage 0 ;;
    *) usage ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
port=$((20000 + RANDOM % 20000))
src=$work/src; files=$work/files; m1=$work/rvffs; m2=$work/bindfs
mkdir -p "$src" "$files" "$m1" "$m2"
bench_mounts=("$m1" "$m2")

bench_recording "$src" --name LONG --audio none --width 64 --height 32 --bits 14 --frames "$frames"
(cd "$files" && seq -f "LONG_%06g.dng" 0 $((frames - 1)) | xargs touch)
ls -l "$files" > /dev/null
# The index file is written by the first look; build it once outside the timing.
"$build/rvffs" -f "--rvf-dir=$src" --port="$port" "$m1" >/dev/null 2>&1 &
wait_mount "$m1"; ls "$m1/LONG.RVF" > /dev/null; unmount_wait "$m1"

time_ls() {
  local t0 t1
  t0=$(now)
  "${pin[@]}" ls -l "$1" > /dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

a=(); b=(); a2=(); b2=()
for ((run = 0; run < runs; run++)); do
  for ((k = 0; k < 2; k++)); do
    if (( (run + k) % 2 == 0 )); then
      "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "$m1" >/dev/null 2>&1 &
      wait_mount "$m1"
      a+=("$(time_ls "$m1/LONG.RVF")")
      a2+=("$(time_ls "$m1/LONG.RVF")")
      unmount_wait "$m1"
    else
      "${pin[@]}" bindfs "$files" "$m2"; wait_mount "$m2"
      b+=("$(time_ls "$m2")")
      b2+=("$(time_ls "$m2")")
      unmount_wait "$m2"
    fi
  done
done
med() { local -n v=$1; printf '%s\n' "${v[@]}" | median; }
printf 'machine: %s\n' "$(bench_cores_text)"
printf '%s names, %s runs (time of ls -l, median)\n' "$frames" "$runs"
printf 'first ls -l: rvffs container %.3f s, bindfs directory %.3f s; ratio rvffs/bindfs per run %s\n' \
  "$(med a)" "$(med b)" "$(paired_ratios a b)"
printf 'second ls -l: rvffs container %.3f s, bindfs directory %.3f s; ratio rvffs/bindfs per run %s\n' \
  "$(med a2)" "$(med b2)" "$(paired_ratios a2 b2)"
