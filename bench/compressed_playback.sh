#!/usr/bin/env bash
# Cold playback of compressed 1920x1080 14-bit recordings by one reader:
# every DNG read once, in order, in 1 MiB preads (a small C reader), through
# a fresh rvffs mount (so every frame is decoded and rendered for this read):
#   lossless JPEG   frames per second;
#   LZMA            frames per second against the limit of its decoder:
#                   cores ÷ the seconds liblzma alone takes to decode one
#                   frame's payload on one processor (bench/lzma_decode.cpp
#                   over the first DECODE frames of the same recording; an
#                   LZMA frame is one stream, so N processors decode at most
#                   N frames at a time).
# Each run measures the three in an order rotated from run to run; prints the
# medians and the median [quartiles] of the per-run ratios.
#
# usage: bench/compressed_playback.sh [--cores N|--cpus LIST] [--runs N]
#          [--frames N] [--decode N] [--opts "RVFFS OPTIONS"] [--quick]
#   --cores N   rvffs and the reader pinned to processors 0..N-1 (sharing
#               them), the decoder's timing to the first of them; --cpus
#               LIST: those processors; default: unpinned (all processors)
#   --decode N  frames timed by the decoder per run (default 24)
#   --quick     3 runs of 60 frames, 12 decoded
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=5
frames=200
decode=24
opts_text=""
cores_arg=""
usage() { sed -n '/^# usage:/,/^#   --quick/p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --runs) runs=$2; shift ;;
    --frames) frames=$2; shift ;;
    --decode) decode=$2; shift ;;
    --opts) opts_text=$2; shift ;;
    --quick) runs=3; frames=60; decode=12 ;;
    -h | --help) usage 0 ;;
    *) usage ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
read -r -a extra <<< "$opts_text"
port=$((20000 + RANDOM % 20000))
lj=$work/lj; lz=$work/lz; m=$work/rvffs
mkdir -p "$lj" "$lz" "$m"
bench_mounts=("$m")
build_preader
one=()
if [ -n "$cpu_list" ]; then one=(taskset -c "$cpu_first"); fi

gen=(--audio none --width 1920 --height 1080 --bits 14 --frames "$frames")
bench_recording "$lj" --name LJPG "${gen[@]}" --lj92
bench_recording "$lz" --name LZMA "${gen[@]}" --lzma
cat "$lj"/* "$lz"/* > /dev/null

# cold_fps SRC NAME: frames per second of one reader through a fresh mount.
cold_fps() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$1" --port="$port" "${extra[@]}" "$m" >/dev/null 2>&1 &
  wait_mount "$m"
  local fps files
  mapfile -t files < <(seq -f "$m/$2.RVF/$2_%06g.dng" 0 $((frames - 1)))
  fps=$(timed_readers 1 "${files[@]}")
  unmount_wait "$m"
  echo "$fps"
}
# The index files are written by the first look; build them outside the timing.
for d in "$lj" "$lz"; do
  "$build/rvffs" -f "--rvf-dir=$d" --port="$port" "$m" >/dev/null 2>&1 &
  wait_mount "$m"; ls "$m" > /dev/null; ls "$m"/*.RVF > /dev/null; unmount_wait "$m"
done

ljf=(); lzf=(); lim=(); dec=()
for ((run = 0; run < runs; run++)); do
  for ((k = 0; k < 3; k++)); do
    case $(( (run + k) % 3 )) in
      0) ljf+=("$(cold_fps "$lj" LJPG)") ;;
      1) lzf+=("$(cold_fps "$lz" LZMA)") ;;
      2)
        read -r t _ < <("${one[@]}" "$build/bench_lzma_decode" "$lz/LZMA.RVF" 1 "$decode")
        dec+=("$t")
        lim+=("$(echo "$cores / $t" | bc -l)") ;;
    esac
  done
done
med() { local -n v=$1; printf '%s\n' "${v[@]}" | median; }
printf 'machine: %s\n' "$(bench_cores_text)"
printf '%s frames of 1920x1080 14-bit per recording, one reader, fresh mount per read, %s runs, rvffs options: %s\n' \
  "$frames" "$runs" "${opts_text:-none}"
printf 'lossless JPEG: %.1f frames/s\n' "$(med ljf)"
printf 'LZMA: %.1f frames/s; liblzma on one processor %.1f ms per frame (%s frames), limit on %s processors %.1f frames/s\n' \
  "$(med lzf)" "$(echo "$(med dec) * 1000" | bc -l)" "$decode" "$cores" "$(med lim)"
printf '  ratio LZMA/limit per run %s\n' "$(paired_ratios lzf lim)"
