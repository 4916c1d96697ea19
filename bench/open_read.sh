#!/usr/bin/env bash
# What an open costs: for each DNG of a 1920x1080 14-bit recording, in
# order, open + the first 1 MiB pread + close, timed per file by a small C
# reader (no more of the file is read). Through rvffs and, in the same run,
# through bindfs over the same DNGs exported to ordinary files (in the page
# cache). Two passes per mount:
#   first   a fresh mount: rvffs renders each frame (or has it rendered
#           ahead), bindfs looks each name up for the first time;
#   again   the same files once more on that mount (renderings and names
#           known): the cost of an open and a read themselves.
# Each run takes the median of its per-file times; prints the medians over
# the runs and the median [quartiles] of the per-run ratios rvffs/bindfs.
#
# usage: bench/open_read.sh [--cores N|--cpus LIST] [--runs N] [--frames N]
#          [--opts "RVFFS OPTIONS"] [--quick]
#   --cores N   rvffs, bindfs and the reader pinned to processors 0..N-1
#               (sharing them); --cpus LIST: those processors; default: unpinned
#   --quick     3 runs of 100 frames
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=5
frames=200
opts_text=""
cores_arg=""
usage() { sed -n '/^# usage:/,/^#   --quick/p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --runs) runs=$2; shift ;;
    --frames) frames=$2; shift ;;
    --opts) opts_text=$2; shift ;;
    --quick) runs=3; frames=100 ;;
    -h | --help) usage 0 ;;
    *) usage ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
read -r -a extra <<< "$opts_text"
port=$((20000 + RANDOM % 20000))
src=$work/src; pre=$work/pre; m1=$work/rvffs; m2=$work/bindfs
mkdir -p "$src" "$pre" "$m1" "$m2"
bench_mounts=("$m1" "$m2")
build_preader

bench_recording "$src" --name PLAY --audio none --width 1920 --height 1080 --bits 14 --frames "$frames"
mount_rvffs() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "${extra[@]}" "$m1" >/dev/null 2>&1 &
  wait_mount "$m1"
}
mount_rvffs
cp "$m1"/PLAY.RVF/*.dng "$pre"/
unmount_wait "$m1"
cat "$pre"/*.dng > /dev/null
names=()
for f in "$pre"/*.dng; do names+=("$(basename "$f")"); done

# open_times DIR: the median of the per-file times (µs) of one pass.
open_times() { printf "$1/%s\n" "${names[@]}" | "${pin[@]}" "$work/preader" -o - | median; }

rf=(); ra=(); bf=(); ba=()
for ((run = 0; run < runs; run++)); do
  for ((k = 0; k < 2; k++)); do
    if (( (run + k) % 2 == 0 )); then
      mount_rvffs
      rf+=("$(open_times "$m1/PLAY.RVF")")
      ra+=("$(open_times "$m1/PLAY.RVF")")
      unmount_wait "$m1"
    else
      "${pin[@]}" bindfs "$pre" "$m2"; wait_mount "$m2"
      bf+=("$(open_times "$m2")")
      ba+=("$(open_times "$m2")")
      unmount_wait "$m2"
    fi
  done
done
med() { local -n v=$1; printf '%s\n' "${v[@]}" | median; }
printf 'machine: %s\n' "$(bench_cores_text)"
printf '%s DNGs of 1920x1080 14-bit, open + first 1 MiB pread + close per file, %s runs, rvffs options: %s\n' \
  "$frames" "$runs" "${opts_text:-none}"
printf 'first pass (fresh mount): rvffs %.1f us, bindfs %.1f us; ratio rvffs/bindfs per run %s\n' \
  "$(med rf)" "$(med bf)" "$(paired_ratios rf bf)"
printf 'second pass (same mount): rvffs %.1f us, bindfs %.1f us; ratio rvffs/bindfs per run %s\n' \
  "$(med ra)" "$(med ba)" "$(paired_ratios ra ba)"
