#!/usr/bin/env bash
# Playback of a 1920x1080 14-bit recording: every DNG read in order through
# the rvffs mount (each one rendered on its first read), against the same
# DNG bytes pre-rendered to ordinary files read (a) directly and (b) through
# bindfs. With 1 reader and with 4 readers that share the frames. Prints
# frames per second (median of RUNS runs) and the ratios.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-100}
src=$work/src; pre=$work/pre; m1=$work/rvffs; m2=$work/bindfs
mkdir -p "$src" "$pre" "$m1" "$m2"
bench_mounts=("$m1" "$m2")

"$build/rvfgen" --name PLAY --audio none --width 1920 --height 1080 --bits 14 --frames "$frames" "$src" >/dev/null
"$build/rvffs" -f "--rvf-dir=$src" "$m1" >/dev/null 2>&1 &
wait_mount "$m1"
cp "$m1"/PLAY.RVF/*.dng "$pre"/
bindfs "$pre" "$m2"
wait_mount "$m2"
cat "$pre"/*.dng > /dev/null

# read_all DIR READERS: reads every DNG of DIR once, READERS processes sharing them.
read_all() {
  local dir=$1 readers=$2 t0 t1
  mapfile -t files < <(ls "$dir"/*.dng)
  t0=$(now)
  for r in $(seq 0 $((readers - 1))); do
    (for ((i = r; i < ${#files[@]}; i += readers)); do cat "${files[$i]}" > /dev/null; done) &
  done
  wait
  t1=$(now)
  echo "${#files[@]} / ($t1 - $t0)" | bc -l
}

printf 'cores: %s, %s frames of 1920x1080 (4212736 bytes each), median of %s runs\n' "$(nproc)" "$frames" "$runs"
for readers in 1 4; do
  a=(); b=(); c=()
  for i in $(seq "$runs"); do
    a+=("$(read_all "$m1/PLAY.RVF" "$readers")")
    b+=("$(read_all "$pre" "$readers")")
    c+=("$(read_all "$m2" "$readers")")
  done
  fa=$(printf '%s\n' "${a[@]}" | median)
  fb=$(printf '%s\n' "${b[@]}" | median)
  fc=$(printf '%s\n' "${c[@]}" | median)
  printf '%d reader(s): rvffs %.1f fps, pre-rendered direct %.1f fps, pre-rendered via bindfs %.1f fps\n' \
    "$readers" "$fa" "$fb" "$fc"
  printf '            rvffs/direct %.2f, rvffs/bindfs %.2f\n' "$(echo "$fa / $fb" | bc -l)" "$(echo "$fa / $fc" | bc -l)"
done
