#!/usr/bin/env bash
# Playback of a 1920x1080 14-bit recording, every DNG read in order with
# 1 MiB reads: through a fresh rvffs mount (each frame rendered on its first
# read, or ahead of it), then again on the same mount with the settings
# unchanged (the re-read), against the same DNG bytes exported to ordinary
# files read (a) directly and (b) through bindfs, and (c) against the FUSE
# ceiling: a minimal file system serving files of the same size from one
# buffer in memory with direct I/O (bench/fuse_ceiling.cpp), which no file
# system that computes its bytes can pass. With 1 reader and with 4 readers
# that share the frames. Prints frames per second (median of RUNS runs) and
# the ratios. RVFFS_OPTS adds options to the rvffs mount (its
# corrections then apply to the rvffs reads only: the peers stay plain).
# CORES runs everything under taskset on that many processors; GEN_OPTS adds
# options to the recording's generator (--dual-iso ddBB, say); WIDTH, HEIGHT
# and FRAMES set its size.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-200}
width=${WIDTH:-1920}; height=${HEIGHT:-1080}
port=$((20000 + RANDOM % 20000))
read -r -a extra <<< "${RVFFS_OPTS:-}"
read -r -a genopts <<< "${GEN_OPTS:-}"
pin=()
if [ -n "${CORES:-}" ]; then pin=(taskset -c "0-$((CORES - 1))"); fi
src=$work/src; pre=$work/pre; m1=$work/rvffs; m2=$work/bindfs; m3=$work/ceiling
mkdir -p "$src" "$pre" "$m1" "$m2" "$m3"
bench_mounts=("$m1" "$m2" "$m3")

"$build/rvfgen" --name PLAY --audio none --width "$width" --height "$height" --bits 14 --frames "$frames" "${genopts[@]}" "$src" >/dev/null
mount_rvffs() {
  "${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "${extra[@]}" "$@" "$m1" >/dev/null 2>&1 &
  wait_mount "$m1"
}
unmount_rvffs() { fusermount3 -u "$m1"; for i in $(seq 100); do mountpoint -q "$m1" || return 0; sleep 0.05; done; }
"$build/rvffs" -f "--rvf-dir=$src" --port="$port" "$m1" >/dev/null 2>&1 &
wait_mount "$m1"
cp "$m1"/PLAY.RVF/*.dng "$pre"/
unmount_rvffs
"${pin[@]}" bindfs "$pre" "$m2"
wait_mount "$m2"
cat "$pre"/*.dng > /dev/null
size=$(stat -c %s "$(ls "$pre"/*.dng | head -1)")

# read_all DIR READERS: reads every DNG of DIR once in 1 MiB reads into one
# buffer, as a player does, READERS processes sharing them in turn (each one
# process reading its files one after the other, so that no program start is
# timed); prints frames per second.
read_all() {
  local dir=$1 readers=$2 t0 t1 pids=()
  mapfile -t files < <(ls "$dir"/*.dng)
  t0=$(now)
  for r in $(seq 0 $((readers - 1))); do
    mine=()
    for ((i = r; i < ${#files[@]}; i += readers)); do mine+=("${files[$i]}"); done
    "${pin[@]}" python3 -c "$reader" "${mine[@]}" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  echo "${#files[@]} / ($t1 - $t0)" | bc -l
}

printf 'cores: %s%s, %s frames of %sx%s (%s bytes each), 1 MiB reads, median of %s runs, rvffs options: %s\n' \
  "$(nproc)" "${CORES:+ (pinned to $CORES)}" "$frames" "$width" "$height" "$size" "$runs" "${RVFFS_OPTS:-none}"
for readers in 1 4; do
  a=(); r=(); b=(); c=(); d=()
  for i in $(seq "$runs"); do
    "${pin[@]}" "$build/bench_fuse_ceiling" "$m3" "$frames" "$size" --direct-io -f >/dev/null 2>&1 &
    wait_mount "$m3"
    d+=("$(read_all "$m3" "$readers")")
    fusermount3 -u "$m3"
    mount_rvffs
    a+=("$(read_all "$m1/PLAY.RVF" "$readers")")
    r+=("$(read_all "$m1/PLAY.RVF" "$readers")")
    unmount_rvffs
    b+=("$(read_all "$pre" "$readers")")
    c+=("$(read_all "$m2" "$readers")")
  done
  fa=$(printf '%s\n' "${a[@]}" | median)
  fr=$(printf '%s\n' "${r[@]}" | median)
  fb=$(printf '%s\n' "${b[@]}" | median)
  fc=$(printf '%s\n' "${c[@]}" | median)
  fd=$(printf '%s\n' "${d[@]}" | median)
  printf '%d reader(s): rvffs first read %.1f fps, re-read %.1f fps; exported: direct %.1f fps, via bindfs %.1f fps; ceiling %.1f fps\n' \
    "$readers" "$fa" "$fr" "$fb" "$fc" "$fd"
  printf '            first read/bindfs %.2f, first read/direct %.2f, re-read/direct %.2f, re-read/bindfs %.2f\n' \
    "$(echo "$fa / $fc" | bc -l)" "$(echo "$fa / $fb" | bc -l)" "$(echo "$fr / $fb" | bc -l)" "$(echo "$fr / $fc" | bc -l)"
  printf '            ceiling/bindfs %.2f, first read/ceiling %.2f\n' "$(echo "$fd / $fc" | bc -l)" "$(echo "$fa / $fd" | bc -l)"
done
