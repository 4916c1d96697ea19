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
wait_mount() { local i; for i in $(seq 200); do mountpoint -q "$1" && return 0; sleep 0.05; done; return 1; }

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

# ---- Pinning, a C reader, recordings and per-run ratios -------------------

# bench_set_cores N|LIST: pins what the benchmark starts (daemons, readers,
# peers) to the processors 0..N-1, or to the taskset LIST (e.g. 8-11); no
# argument: all processors, unpinned. Daemons and readers share the same
# processors, as on a machine with that many cores. Sets pin (the command
# prefix), cpu_list, cores (how many processors that is) and cpu_first (the
# first of them, for work pinned to one processor).
bench_set_cores() {
  pin=(); cpu_list=""; cores=$(nproc); cpu_first=0
  [ -n "${1:-}" ] || return 0
  if [[ $1 =~ ^[0-9]+$ ]]; then cpu_list="0-$(($1 - 1))"; else cpu_list=$1; fi
  pin=(taskset -c "$cpu_list")
  cores=$(taskset -c "$cpu_list" nproc)
  cpu_first=$(taskset -c "$cpu_list" sh -c 'taskset -cp $$' | sed 's/.*: *//; s/[-,].*//')
}
bench_cores_text() {
  if [ -n "$cpu_list" ]; then echo "$(nproc) processors, pinned to $cpu_list ($cores), daemons and readers sharing them"
  else echo "$(nproc) processors, unpinned"; fi
}

# build_preader: compiles the C reader into $work/preader (once).
#   preader FILE...      reads each file once, in order, in 1 MiB preads
#                        into one buffer; prints the start and end times
#                        (CLOCK_MONOTONIC seconds) of the whole pass.
#   preader -o FILE...   per file, open + the first 1 MiB pread, then close;
#                        prints each file's time in microseconds.
# Paths may also come one a line on standard input (argument "-").
build_preader() {
  [ -x "$work/preader" ] && return 0
  cat > "$work/preader.c" <<'CEOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static char buf[1 << 20] __attribute__((aligned(4096)));

static int one(const char* path, int opens_only)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        at += n;
        if (opens_only)
            break;
    }
    close(fd);
    if (n < 0) {
        perror(path);
        return -1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    int opens_only = argc > 1 && strcmp(argv[1], "-o") == 0;
    int first = 1 + opens_only;
    char** paths = argv + first;
    int count = argc - first;
    char* line = NULL;
    size_t cap = 0;
    if (count == 1 && strcmp(paths[0], "-") == 0) {
        size_t have = 0, room = 1024;
        paths = malloc(room * sizeof *paths);
        ssize_t len;
        while ((len = getline(&line, &cap, stdin)) > 0) {
            if (line[len - 1] == '\n')
                line[len - 1] = 0;
            if (!*line)
                continue;
            if (have == room)
                paths = realloc(paths, (room *= 2) * sizeof *paths);
            paths[have++] = strdup(line);
        }
        count = (int)have;
    }
    double t0 = now();
    for (int i = 0; i < count; i++) {
        double a = now();
        if (one(paths[i], opens_only) != 0)
            return 1;
        if (opens_only)
            printf("%.3f\n", (now() - a) * 1e6);
    }
    if (!opens_only)
        printf("%.9f %.9f\n", t0, now());
    return 0;
}
CEOF
  cc -O2 -o "$work/preader" "$work/preader.c"
}

# timed_readers READERS FILE...: READERS pinned processes of preader share
# FILE... in turn (reader r takes files r, r+READERS, ...), all started
# before any timing; prints the frames per second of the whole pass (from
# the first reader's start to the last one's end).
timed_readers() {
  local readers=$1 r i out=() pids=()
  shift
  local files=("$@")
  for ((r = 0; r < readers; r++)); do
    local mine=()
    for ((i = r; i < ${#files[@]}; i += readers)); do mine+=("${files[$i]}"); done
    out+=("$work/times.$r")
    "${pin[@]}" "$work/preader" "${mine[@]}" > "$work/times.$r" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "${out[@]}" | awk -v n="${#files[@]}" '
    NR == 1 || $1 < s { s = $1 } NR == 1 || $2 > e { e = $2 }
    END { printf "%.6f\n", n / (e - s) }'
}

# bench_recording DIR RVFGEN-ARGS...: writes a recording into DIR with
# rvfgen. With RVFFS_BENCH_CACHE set, each distinct recording is generated
# once into that directory and hard-linked (or copied) from there.
bench_recording() {
  local dir=$1
  shift
  if [ -z "${RVFFS_BENCH_CACHE:-}" ]; then
    "$build/rvfgen" "$@" "$dir" >/dev/null
    return
  fi
  local key
  key=$(printf '%s\n' "$@" | sha1sum | cut -c1-16)
  local cached=$RVFFS_BENCH_CACHE/$key
  if [ ! -d "$cached" ]; then
    mkdir -p "$cached.tmp"
    "$build/rvfgen" "$@" "$cached.tmp" >/dev/null
    mv "$cached.tmp" "$cached"
  fi
  mkdir -p "$dir"
  for f in "$cached"/*; do
    ln "$f" "$dir/" 2>/dev/null || cp "$f" "$dir/"
  done
}

# ratio_stats: the median and quartiles of the numbers on standard input,
# as "MEDIAN [Q1..Q3]".
ratio_stats() {
  sort -g | awk '{a[NR] = $1} END {printf "%.2f [%.2f..%.2f]\n", a[int((NR + 1) / 2)], a[int((NR + 3) / 4)], a[int((3 * NR + 3) / 4)]}'
}

# paired_ratios A B: per-run ratios of the arrays named A and B (A[i]/B[i]),
# summarised by ratio_stats.
paired_ratios() {
  local -n num=$1 den=$2
  local i
  for i in "${!num[@]}"; do echo "${num[i]} / ${den[i]}" | bc -l; done | ratio_stats
}

# unmount_wait DIR: unmounts DIR and waits for the mount to go.
unmount_wait() {
  fusermount3 -u "$1" 2>/dev/null || true
  local i
  for i in $(seq 200); do mountpoint -q "$1" || return 0; sleep 0.05; done
}
