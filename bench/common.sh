# Shared by the benchmark scripts that compare rvffs with a peer side by
# side: where the build is, a scratch directory whose mounts are undone on
# exit, and the timing helpers. Source it; it sets root, build and work.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RVFFS_BUILD:-$root/build}
work=$(mktemp -d)
bench_mounts=()
bench_cleanup() {
  for m in "${bench_mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Waits until $1 is a mount point (about ten seconds at the most).
wait_mount() { for i in $(seq 200); do mountpoint -q "$1" && return 0; sleep 0.05; done; return 1; }

# The median of the numbers on standard input.
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }

# A player's reads: python3 -c "$reader" FILE... reads each file once, in
# order, in 1 MiB reads into one buffer.
reader='import os, sys
buf = [bytearray(1 << 20)]
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    while os.readv(fd, buf):
        pass
    os.close(fd)'
