#!/usr/bin/env bash
# Playback of the half-size proxy movie of a 1920x1080 14-bit recording with
# sound, read once from start to end in 1 MiB reads by one reader, through a
# fresh rvffs mount (every frame rendered and developed on its first read),
# with the mount pinned to 4 and to 8 processors; against, in the same runs,
# the first read of the recording's DNGs on such a mount (the same rendering
# without the development) and the proxy's bytes exported to an ordinary
# file. Prints frames per second (median of RUNS runs) and the ratios.
# FRAMES sets the length; PROXY the size (half by default).
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-200}
proxy=${PROXY:-half}
port=$((20000 + RANDOM % 20000))
src=$work/src; m=$work/rvffs
mkdir -p "$src" "$m"
bench_mounts=("$m")
"$build/rvfgen" --name PLAY --audio tone --width 1920 --height 1080 --bits 14 --frames "$frames" "$src" >/dev/null

# timed_read PIN... -- FILES: frames per second of reading FILES once.
timed_read() {
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  echo "$frames / ($t1 - $t0)" | bc -l
}
mount_pinned() {
  taskset -c "0-$(($1 - 1))" "$build/rvffs" -f "--rvf-dir=$src" --port="$port" "--proxy=$proxy" "$m" >/dev/null 2>&1 &
  wait_mount "$m"
}
unmount() { fusermount3 -u "$m"; for i in $(seq 100); do mountpoint -q "$m" || return 0; sleep 0.05; done; }

mount_pinned 8
cp "$m/PLAY.RVF/PLAY_PROXY.avi" "$work/exported.avi"
unmount
printf 'cores: %s, %s frames of 1920x1080, proxy %s, 1 reader, 1 MiB reads, median of %s runs\n' \
  "$(nproc)" "$frames" "$proxy" "$runs"
for cores in 4 8; do
  p=(); d=(); e=()
  for i in $(seq "$runs"); do
    mount_pinned "$cores"
    p+=("$(timed_read python3 -c "$reader" "$m/PLAY.RVF/PLAY_PROXY.avi")")
    unmount
    mount_pinned "$cores"
    mapfile -t dngs < <(ls "$m"/PLAY.RVF/*.dng)
    d+=("$(timed_read python3 -c "$reader" "${dngs[@]}")")
    unmount
    cat "$work/exported.avi" > /dev/null
    e+=("$(timed_read python3 -c "$reader" "$work/exported.avi")")
  done
  fp=$(printf '%s\n' "${p[@]}" | median)
  fd=$(printf '%s\n' "${d[@]}" | median)
  fe=$(printf '%s\n' "${e[@]}" | median)
  printf '%d cores: proxy first read %.1f fps; DNGs first read %.1f fps; exported proxy %.1f fps\n' \
    "$cores" "$fp" "$fd" "$fe"
  printf '         proxy/DNGs %.2f, proxy/exported %.2f\n' "$(echo "$fp / $fd" | bc -l)" "$(echo "$fp / $fe" | bc -l)"
done
