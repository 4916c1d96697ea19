#!/usr/bin/env bash
# Whether one user's expensive opens stall another user. A mount run by root
# with -o allow_other serves two unprivileged users. The hostile one opens 12
# recordings at once: one file of a file header and 200 MB of 16-byte NULL
# blocks (the smallest there are, so the most blocks a walk can meet),
# hard-linked under 12 names in her folder. Meanwhile the other user runs
# `ls -la` of her folder and of her recording's directory and reads 1 MiB of
# a file of hers. Those times are compared with the same commands on an idle
# mount (each run on a fresh mount, so the hostile indexes are built again);
# the hostile open alone, on an idle mount, is timed too.
#
# Run as root. Environment: RUNS (5), MB (200), LINKS (12), RVFFS_BUILD.
# Prints medians of RUNS runs and the loaded/idle ratios.
set -euo pipefail
. "$(dirname "$0")/common.sh"
runs=${RUNS:-5}
mb=${MB:-200}
links=${LINKS:-12}
hostile=64001 victim=64002   # uids without accounts: groups are cleared
if [ "$(id -u)" != 0 ]; then echo "fairness.sh: run as root (it mounts with allow_other)" >&2; exit 1; fi

src=$work/src mnt=$work/mnt
mkdir -p "$src/hostile" "$src/victim" "$mnt"
chmod 755 "$work" "$src"
bench_mounts=("$mnt")

python3 - "$src/hostile/L00.RVF" "$mb" <<'EOF'
import struct, sys
path, mb = sys.argv[1], int(sys.argv[2])
header = b"RVFI" + struct.pack("<IQ", 52, 0) + bytes(36)     # file 0 of group 0, no frames
null = b"NULL" + struct.pack("<IQ", 16, 0)
with open(path, "wb") as f:
    f.write(header)
    chunk = null * (1 << 16)                                  # 1 MiB of blocks
    for _ in range(mb):
        f.write(chunk)
EOF
for ((i = 1; i < links; i++)); do ln "$src/hostile/L00.RVF" "$src/hostile/L$(printf %02d $i).RVF"; done
"$build/rvfgen" --name VIC --audio none --width 1920 --height 1080 --bits 14 --frames 30 "$src/victim" >/dev/null
head -c $((4 << 20)) /dev/urandom > "$src/victim/data.bin"
chown -R "$hostile:$hostile" "$src/hostile"
chown -R "$victim:$victim" "$src/victim"

as() { local who=$1; shift; setpriv --reuid "$who" --regid "$who" --clear-groups "$@"; }

start_mount() {
  "$build/rvffs" -f "--rvf-dir=$src" -o allow_other "$mnt" >/dev/null 2>&1 &
  wait_mount "$mnt"
  # The victim's own recording is opened once before anything is timed.
  as "$victim" ls -la "$mnt/victim/VIC.RVF" >/dev/null
}
stop_mount() { fusermount3 -u "$mnt"; wait; }

# Seconds the command takes.
timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }

# The victim's three commands; prints their times on one line.
victim_times() {
  printf '%s %s %s\n' "$(timed as "$victim" ls -la "$mnt/victim")" \
    "$(timed as "$victim" ls -la "$mnt/victim/VIC.RVF")" \
    "$(timed as "$victim" dd "if=$mnt/victim/data.bin" of=/dev/null bs=1M count=1 status=none)"
}

idle=() loaded=() alone=() all=()
for run in $(seq "$runs"); do
  start_mount
  idle+=("$(victim_times)")
  stop_mount

  start_mount
  alone+=("$(timed as "$hostile" ls "$mnt/hostile/L00.RVF")")
  stop_mount

  start_mount
  t0=$(now)
  pids=()
  for ((i = 0; i < links; i++)); do
    as "$hostile" ls "$mnt/hostile/L$(printf %02d $i).RVF" >/dev/null & pids+=($!)
  done
  sleep 0.2   # the hostile opens are under way
  loaded+=("$(victim_times)")
  wait "${pids[@]}"
  t1=$(now)
  all+=("$(echo "$t1 - $t0" | bc -l)")
  stop_mount
done

column() { local k=$1; shift; printf '%s\n' "$@" | awk -v k="$k" '{print $k}' | median; }
printf 'cores: %s; %s runs (medians); hostile file %s MB of 16-byte blocks, %s hard links\n' \
  "$(nproc)" "$runs" "$mb" "$links"
printf 'one hostile open alone, idle mount: %.3f s; %s hostile opens at once: %.3f s in all\n' \
  "$(printf '%s\n' "${alone[@]}" | median)" "$links" "$(printf '%s\n' "${all[@]}" | median)"
names=("ls -la of her folder" "ls -la of her recording" "1 MiB read")
for k in 1 2 3; do
  i=$(column "$k" "${idle[@]}") l=$(column "$k" "${loaded[@]}")
  printf '%-24s idle %.4f s, under the hostile opens %.4f s, ratio %.2f\n' "${names[k-1]}:" "$i" "$l" \
    "$(echo "$l / $i" | bc -l)"
done
