#!/usr/bin/env bash
# Many readers of one UHD recording with corrections: READERS processes
# (default 32) each play every frame in order, starting a few frames apart,
# on a mount with a memory budget (CACHE_MB, default 1024). Against one
# reader playing the frames once on a fresh mount, prints how many times
# the frames' payload was read from the recording (1.00: each frame
# rendered once), the CPU time of the mount against that single playback,
# and the mount's peak memory against its budget.
#
# usage: bench/many_readers.sh [--cores N|--cpus LIST] [--readers N] [--frames N] [--quick]
#   --cores N   the mount and every player pinned to processors 0..N-1
#               (sharing them); --cpus LIST: those processors; default: unpinned
#   --quick     8 readers of 24 frames
# READERS, FRAMES, CACHE_MB, RVFFS_OPTS and CORES give the defaults.
set -euo pipefail
. "$(dirname "$0")/common.sh"
readers=${READERS:-32}
frames=${FRAMES:-48}
cache_mb=${CACHE_MB:-1024}
opts=(${RVFFS_OPTS:---bad-pix --cs2x2})
cores_arg=${CORES:-}
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --readers) readers=$2; shift ;;
    --frames) frames=$2; shift ;;
    --quick) readers=8; frames=24 ;;
    *) sed -n '/^# usage:/,/^# READERS/p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
port=$((20000 + RANDOM % 20000))
src=$work/src; m=$work/m
mkdir -p "$src" "$m"
bench_mounts=("$m")
bench_recording "$src" --name UHD --audio none --width 3840 --height 2160 --bits 14 --frames "$frames"
payload=$((3840 * 2160 * 14 / 8))

start_mount() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "--cache-mb=$cache_mb" "${opts[@]}" "$m" >/dev/null 2>&1 &
  wait_mount "$m"
  pid=$(pgrep -n -f -- "--port=$port")
  ls "$m/UHD.RVF" >/dev/null
}
stop_mount() { fusermount3 -u "$m"; for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done; }
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rchar() { awk '/^rchar/ {print $2}' "/proc/$1/io"; }
peak_mib() { awk '/^VmHWM/ {print $2 / 1024}' "/proc/$1/status"; }
play() { # play OFFSET: every frame from OFFSET on, then those before it
  local i n
  for ((i = 0; i < frames; i++)); do
    n=$(( (i + $1) % frames ))
    "${pin[@]}" dd if="$(printf '%s/UHD.RVF/UHD_%06d.dng' "$m" "$n")" of=/dev/null bs=1M status=none
  done
}

start_mount
r0=$(rchar "$pid"); t0=$(now)
play 0
t1=$(now); once_cpu=$(cpu_seconds "$pid"); once_read=$(( $(rchar "$pid") - r0 ))
stop_mount

start_mount
r0=$(rchar "$pid"); c0=$(cpu_seconds "$pid"); t2=$(now)
players=()
for r in $(seq 0 $((readers - 1))); do play $(( (r * 3) % frames )) & players+=($!); done
wait "${players[@]}"
t3=$(now)
many_cpu=$(echo "$(cpu_seconds "$pid") - $c0" | bc -l); many_read=$(( $(rchar "$pid") - r0 ))
peak=$(peak_mib "$pid")
stop_mount

printf 'machine: %s\n' "$(bench_cores_text)"
printf 'cores: %s, %s frames of 3840x2160 14-bit, options: %s, budget %s MiB\n' "$(nproc)" "$frames" "${opts[*]}" "$cache_mb"
printf '1 reader once: %.1f s, %.1f CPU-s, payload read %.2f times\n' "$(echo "$t1 - $t0" | bc -l)" "$once_cpu" \
  "$(echo "$once_read / ($frames * $payload)" | bc -l)"
printf '%s readers: %.1f s, %.1f CPU-s (%.2f x one playback), payload read %.2f times, peak memory %.0f MiB (budget %s)\n' \
  "$readers" "$(echo "$t3 - $t2" | bc -l)" "$many_cpu" "$(echo "$many_cpu / $once_cpu" | bc -l)" \
  "$(echo "$many_read / ($frames * $payload)" | bc -l)" "$peak" "$cache_mb"
