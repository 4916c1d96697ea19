#!/usr/bin/env bash
# Playback of a 1920x1080 14-bit recording: every DNG read once, in order,
# in 1 MiB preads into one buffer (a small C reader), by 1 and by 4 readers
# that share the frames (reader r plays frames r, r+4, ...). Against peers
# measured in the same run:
#   rvffs first read   a fresh mount, each frame rendered on its first read
#                      (or ahead of it);
#   rvffs re-read      the same mount again, settings unchanged;
#   bindfs             the same DNG bytes exported to ordinary files (cp from
#                      a mount with the same options), read through a fresh
#                      bindfs mount; the exported files sit in the page cache;
#   page cache         those exported files read directly from the page cache;
#   ceiling            (--ceiling) a minimal FUSE file system serving files of
#                      the same size from one buffer with direct I/O
#                      (bench/fuse_ceiling.cpp).
# Each run measures every peer once, in an order rotated from run to run;
# prints the medians of the frames per second and the median [quartiles] of
# the ratios taken within each run.
#
# usage: bench/dng_playback.sh [--cores N|--cpus LIST] [--runs N] [--frames N]
#          [--readers "1 4"] [--opts "RVFFS OPTIONS"] [--corrections]
#          [--gen "RVFGEN OPTIONS"] [--ceiling] [--list] [--quick]
#   --cores N      rvffs, bindfs, the ceiling and every reader pinned to
#                  processors 0..N-1 (sharing them); --cpus LIST: those
#                  processors (taskset list); default: unpinned
#   --corrections  the same with --bad-pix --cs2x2 --stripes on the mount
#                  (the exported DNGs carry the corrections too)
#   --list         the folder is listed (ls -l) on each fresh mount before
#                  the first read, as an editor importing a sequence does,
#                  so that the kernel knows every frame's node; untimed
#   --quick        3 runs of 100 frames
# The environment variables RUNS, FRAMES, CORES, RVFFS_OPTS, GEN_OPTS, WIDTH
# and HEIGHT give the defaults.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-200}
width=${WIDTH:-1920}; height=${HEIGHT:-1080}
opts_text=${RVFFS_OPTS:-}
gen_text=${GEN_OPTS:-}
reader_counts="1 4"
ceiling=0
list=0
cores_arg=${CORES:-}
usage() { sed -n '/^# usage:/,/^# and HEIGHT/p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --runs) runs=$2; shift ;;
    --frames) frames=$2; shift ;;
    --readers) reader_counts=$2; shift ;;
    --opts) opts_text=$2; shift ;;
    --corrections) opts_text="--bad-pix --cs2x2 --stripes" ;;
    --gen) gen_text=$2; shift ;;
    --ceiling) ceiling=1 ;;
    --list) list=1 ;;
    --quick) runs=3; frames=100 ;;
    -h | --help) usage 0 ;;
    *) usage ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
read -r -a extra <<< "$opts_text"
read -r -a genopts <<< "$gen_text"
port=$((20000 + RANDOM % 20000))
src=$work/src; pre=$work/pre; m1=$work/rvffs; m2=$work/bindfs; m3=$work/ceiling
mkdir -p "$src" "$pre" "$m1" "$m2" "$m3"
bench_mounts=("$m1" "$m2" "$m3")
build_preader

bench_recording "$src" --name PLAY --audio none --width "$width" --height "$height" --bits 14 --frames "$frames" "${genopts[@]}"
mount_rvffs() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "${extra[@]}" "$m1" >/dev/null 2>&1 &
  wait_mount "$m1"
}
# The export: the DNGs as a mount with the same options renders them.
mount_rvffs
cp "$m1"/PLAY.RVF/*.dng "$pre"/
unmount_wait "$m1"
cat "$pre"/*.dng > /dev/null
size=$(stat -c %s "$(ls "$pre"/*.dng | head -1)")
names=()
for f in "$pre"/*.dng; do names+=("$(basename "$f")"); done
in_dir() { local d=$1; printf "$d/%s\n" "${names[@]}"; }

printf 'machine: %s\n' "$(bench_cores_text)"
printf 'recording: %s frames of %sx%s 14-bit, DNG %s bytes, 1 MiB preads, %s runs, rvffs options: %s\n' \
  "$frames" "$width" "$height" "$size" "$runs" "${opts_text:-none}"
for readers in $reader_counts; do
  first=(); again=(); viab=(); cache=(); ceil=()
  for ((run = 0; run < runs; run++)); do
    for ((k = 0; k < 3 + ceiling; k++)); do
      case $(( (run + k) % (3 + ceiling) )) in
        0)
          mount_rvffs
          ((list)) && ls -l "$m1/PLAY.RVF" > /dev/null
          mapfile -t files < <(in_dir "$m1/PLAY.RVF")
          first+=("$(timed_readers "$readers" "${files[@]}")")
          again+=("$(timed_readers "$readers" "${files[@]}")")
          unmount_wait "$m1" ;;
        1)
          "${pin[@]}" bindfs "$pre" "$m2"; wait_mount "$m2"
          ((list)) && ls -l "$m2" > /dev/null
          mapfile -t files < <(in_dir "$m2")
          viab+=("$(timed_readers "$readers" "${files[@]}")")
          unmount_wait "$m2" ;;
        2)
          mapfile -t files < <(in_dir "$pre")
          cache+=("$(timed_readers "$readers" "${files[@]}")") ;;
        3)
          "${pin[@]}" "$build/bench_fuse_ceiling" "$m3" "$frames" "$size" --direct-io -f >/dev/null 2>&1 &
          wait_mount "$m3"
          mapfile -t files < <(ls -d "$m3"/* | head -n "$frames")
          ceil+=("$(timed_readers "$readers" "${files[@]}")")
          unmount_wait "$m3" ;;
      esac
    done
  done
  med() { local -n a=$1; printf '%s\n' "${a[@]}" | median; }
  printf '%d reader(s), frames/s (median): rvffs first read %.1f, re-read %.1f; bindfs %.1f; page cache %.1f%s\n' \
    "$readers" "$(med first)" "$(med again)" "$(med viab)" "$(med cache)" \
    "$( ((ceiling)) && printf '; ceiling %.1f' "$(med ceil)")"
  printf '  ratios per run, median [quartiles]: first read/bindfs %s, first read/page cache %s\n' \
    "$(paired_ratios first viab)" "$(paired_ratios first cache)"
  printf '  re-read/page cache %s, re-read/bindfs %s%s\n' \
    "$(paired_ratios again cache)" "$(paired_ratios again viab)" \
    "$( ((ceiling)) && printf ', first read/ceiling %s, ceiling/bindfs %s' "$(paired_ratios first ceil)" "$(paired_ratios ceil viab)")"
done
