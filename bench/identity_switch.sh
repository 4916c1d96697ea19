#!/usr/bin/env bash
# What acting with the caller's identity costs: one mount run by root with
# -o allow_other, the same 100 DNGs of a 1920x1080 recording read in order
# (a) by root, whose operations run as they are, and (b) by an unprivileged
# user, whose lookups and opens switch the worker thread to that user's
# fsuid, fsgid and groups (reads of an open file do not). Each frame is read
# once per run; the rendered-file cache is emptied between runs by reading
# other frames. Prints frames per second (median of RUNS) and the ratio.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
frames=${FRAMES:-100}
user=${BENCH_USER:-nobody}
src=$work/src; mnt=$work/mnt
mkdir -p "$src" "$mnt"
chmod 755 "$work" "$src"
bench_mounts=("$mnt")
"$build/rvfgen" --name PLAY --audio none --width 1920 --height 1080 --bits 14 --frames $((frames * 2)) "$src" >/dev/null
"$build/rvffs" -f "--rvf-dir=$src" -o allow_other "$mnt" >/dev/null 2>&1 &
wait_mount "$mnt"
ls "$mnt/PLAY.RVF" >/dev/null

# read_as WHO FIRST: reads frames FIRST .. FIRST+frames-1 as WHO (root or the user).
read_as() {
  local who=$1 first=$2 t0 t1 cmd
  cmd="for ((i = $first; i < $first + $frames; i++)); do cat $mnt/PLAY.RVF/PLAY_\$(printf %06d \$i).dng > /dev/null; done"
  t0=$(now)
  if [ "$who" = root ]; then bash -c "$cmd"; else setpriv --reuid "$user" --regid nogroup --clear-groups bash -c "$cmd"; fi
  t1=$(now)
  echo "$frames / ($t1 - $t0)" | bc -l
}

printf 'cores: %s, %s frames of 1920x1080 per run, median of %s runs, user %s\n' "$(nproc)" "$frames" "$runs" "$user"
a=(); b=()
for i in $(seq "$runs"); do
  # Alternate halves of the recording, so that every read renders.
  if [ $((i % 2)) -eq 0 ]; then a+=("$(read_as root 0)"); b+=("$(read_as "$user" "$frames")")
  else b+=("$(read_as "$user" 0)"); a+=("$(read_as root "$frames")"); fi
done
fa=$(printf '%s\n' "${a[@]}" | median)
fb=$(printf '%s\n' "${b[@]}" | median)
printf 'as root: %.1f fps, as %s (identity switched): %.1f fps, ratio %.3f\n' "$fa" "$user" "$fb" "$(echo "$fb / $fa" | bc -l)"
