#!/usr/bin/env bash
# Seeking in a long recording: the first read of a DNG near the start against
# one near the end of a 43,200-frame take (30 minutes at 24 fps) of small
# frames in many chunk files, so that what a read costs besides rendering
# shows. Reads are interleaved start/end (the order of each pair swapped every
# round), every frame is read once only, so that each read renders, and no two
# read frames are neighbours. Prints the quartiles of the times and of the
# per-pair ratios end/start, then the system calls that rvffs makes during a
# first read near the start and one near the end (traced with strace): what a
# read costs should not grow with the frame's position, and once the
# recording is open a read should neither open a chunk file nor read the
# index file.
#
# usage: bench/frame_seek.sh [--cores N|--cpus LIST] [--quick]
#   --cores N   the mount and the reader pinned to processors 0..N-1 (sharing
#               them); --cpus LIST: those processors; default: unpinned
#   --quick     2 rounds of 50 pairs
# RUNS, FRAMES, STRIDE, TRACES, CHUNK_MIB and CORES give the defaults.
set -euo pipefail
. "$(dirname "$0")/common.sh"
cores_arg=${CORES:-}
while [ $# -gt 0 ]; do
  case $1 in
    --cores | --cpus) cores_arg=$2; shift ;;
    --quick) RUNS=2; FRAMES=50 ;;
    *) sed -n '/^# usage:/,/^# RUNS/p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
bench_set_cores "$cores_arg"
runs=${RUNS:-5}            # rounds
frames=${FRAMES:-100}      # pairs per round
stride=${STRIDE:-4}        # frame numbers between two read frames
traces=${TRACES:-3}        # traced first reads on each side
chunk_mib=${CHUNK_MIB:-4}  # chunk size given to rvfgen
total=43200
pairs=$((runs * frames))
if ((2 * (pairs + traces) * stride >= total)); then
  echo "frame_seek: (RUNS x FRAMES + TRACES) x STRIDE must stay below $((total / 2))" >&2
  exit 1
fi
src=$work/src; mnt=$work/rvffs; trace=$work/trace
mkdir -p "$src" "$mnt"
bench_mounts=("$mnt")

bench_recording "$src" --name SEEK --audio none --width 64 --height 32 --frames "$total" --fps 24/1 \
  --chunk-size "$chunk_mib"
recording=("$src"/SEEK.*)
"${pin[@]}" "$build/rvffs" -f "--rvf-dir=$src" "$mnt" >/dev/null 2>&1 &
pid=$!
wait_mount "$mnt"
dir=$mnt/SEEK.RVF
ls "$dir" >/dev/null
cat "$dir/SEEK_000000.dng" >/dev/null

frame_path() { printf '%s/SEEK_%06d.dng\n' "$dir" "$1"; }
start_frame() { echo $((1 + $1 * stride)); }
end_frame() { echo $((total - 1 - $1 * stride)); }

# Reads every path on standard input in turn (open, read to the end, close)
# and prints each read's time in milliseconds, one process for all, so that
# no process start is timed.
time_reads() {
  "${pin[@]}" python3 -c '
import os, sys, time
for path in sys.stdin.read().split("\n"):
    if not path:
        continue
    t0 = time.perf_counter_ns()
    fd = os.open(path, os.O_RDONLY)
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)
    print((time.perf_counter_ns() - t0) / 1e6)
'
}

# The first, second and third quartiles of the numbers on standard input.
quartiles() {
  sort -g | awk '{a[NR] = $1} END {printf "%.3f %.3f %.3f\n", a[int((NR + 3) / 4)], a[int((NR + 1) / 2)], a[int((3 * NR + 3) / 4)]}'
}

starts=(); ends=()
for ((r = 0; r < runs; r++)); do
  order=()
  for ((i = r * frames; i < (r + 1) * frames; i++)); do
    if ((r % 2 == 0)); then
      order+=("$(frame_path "$(start_frame "$i")")" "$(frame_path "$(end_frame "$i")")")
    else
      order+=("$(frame_path "$(end_frame "$i")")" "$(frame_path "$(start_frame "$i")")")
    fi
  done
  mapfile -t t < <(printf '%s\n' "${order[@]}" | time_reads)
  for ((k = 0; k < ${#t[@]}; k += 2)); do
    if ((r % 2 == 0)); then starts+=("${t[k]}"); ends+=("${t[k + 1]}")
    else ends+=("${t[k]}"); starts+=("${t[k + 1]}"); fi
  done
done
read -r s1 s2 s3 < <(printf '%s\n' "${starts[@]}" | quartiles)
read -r e1 e2 e3 < <(printf '%s\n' "${ends[@]}" | quartiles)
read -r q1 q2 q3 < <(paste <(printf '%s\n' "${starts[@]}") <(printf '%s\n' "${ends[@]}") |
  awk '{print $2 / $1}' | quartiles)

printf 'machine: %s\n' "$(bench_cores_text)"
printf 'cores: %s; %s frames of 64x32 at 24 fps in %s files (%s MiB chunks); %s pairs in %s rounds\n' \
  "$(nproc)" "$total" "${#recording[@]}" "$chunk_mib" "$pairs" "$runs"
printf 'first read near the start (frames %s..%s): median %s ms, quartiles %s .. %s\n' \
  "$(start_frame 0)" "$(start_frame $((pairs - 1)))" "$s2" "$s1" "$s3"
printf 'first read near the end (frames %s..%s): median %s ms, quartiles %s .. %s\n' \
  "$(end_frame $((pairs - 1)))" "$(end_frame 0)" "$e2" "$e1" "$e3"
printf 'per-pair ratio end/start: median %.3f, quartiles %.3f .. %.3f\n' "$q2" "$q1" "$q3"
printf 'time verdict: near the end %.3fx near the start, within 1.1x: %s\n' "$q2" \
  "$(echo "$q2 <= 1.1" | bc -l | sed 's/1/yes/; s/0/no/')"

# trace_read FRAME OUT: traces rvffs (every thread, every system call, file
# names of descriptors shown) while FRAME is read for the first time. The
# container directory is looked up just before, so that neither read finds
# the kernel's entry for it expired and makes rvffs look it up again.
trace_read() {
  local i
  stat "$dir" >/dev/null
  strace -f -y -p "$pid" -o "$2" 2>"$2.err" &
  local tracer=$!
  for i in $(seq 200); do grep -q attached "$2.err" && break; sleep 0.05; done
  if ! grep -q attached "$2.err"; then
    echo "frame_seek: strace could not attach to rvffs: $(cat "$2.err")" >&2
    exit 1
  fi
  sleep 0.05
  cat "$(frame_path "$1")" >/dev/null
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" || true
}

# The calls of a trace, counted: only threads that served the read (those that
# touched /dev/fuse or the recording's files); a call counts once it returns,
# so not the calls left waiting when strace detaches.
# Prints: total opens reads stats closes seeks chunk_opens chunk_reads
# index_opens index_reads.
count_calls() {
  awk -v src="$(echo "$src/" | tr '[:upper:]' '[:lower:]')" '
    {
      tid = $1; line = $0; sub(/^[0-9]+ +/, "", line); low = tolower(line)
      if (index(low, "</dev/fuse>") || index(low, src)) served[tid] = 1
      if (line ~ /<unfinished \.\.\.>$/) { pending[tid] = line; next }
      if (line ~ /<detached \.\.\.>$/) next
      if (line ~ /^<\.\.\. [a-z0-9_]+ resumed>/) {
        name = line; sub(/^<\.\.\. /, "", name); sub(/ resumed>.*/, "", name)
        text = pending[tid] line; delete pending[tid]
      } else if (line ~ /^[a-z0-9_]+\(/) {
        name = line; sub(/\(.*/, "", name); text = line
      } else next
      n++; who[n] = tid; what[n] = name; how[n] = tolower(text)
    }
    END {
      for (k = 1; k <= n; k++) {
        if (!served[who[k]]) continue
        c = what[k]; t = how[k]; all++
        if (c ~ /^(open|openat|openat2|creat)$/) {
          opens++
          p = t; sub(/^[^"]*"/, "", p); sub(/".*/, "", p)
          if (p ~ /\.(r[0-9][0-9]|rvf)$/) chunk_opens++
          if (p ~ /\.idx$/) index_opens++
        } else if (c ~ /^(read|pread64|readv|preadv|preadv2)$/) {
          reads++
          f = t; sub(/^[^<]*</, "", f); sub(/>.*/, "", f)
          if (f ~ /\.(r[0-9][0-9]|rvf)$/) chunk_reads++
          if (f ~ /\.idx$/) index_reads++
        } else if (c ~ /^(stat|lstat|fstat|newfstatat|statx)$/) stats++
        else if (c == "close") closes++
        else if (c == "lseek") seeks++
      }
      printf "%d %d %d %d %d %d %d %d %d %d\n", all, opens, reads, stats, closes, seeks,
        chunk_opens, chunk_reads, index_opens, index_reads
    }' "$1"
}

# Traces first reads near the start and near the end in turn, frames after
# the timed ones; per kind of call, the median over the reads of each side
# (a read now and then also makes rvffs answer a lookup or attribute request
# that the kernel's caches happen to need), and the sums of what should be 0.
: >"$trace.start.counts"; : >"$trace.end.counts"
traced_start=(); traced_end=()
for ((j = 0; j < traces; j++)); do
  traced_start+=("$(start_frame $((pairs + j)))"); traced_end+=("$(end_frame $((pairs + j)))")
  trace_read "${traced_start[j]}" "$trace.start.$j"
  trace_read "${traced_end[j]}" "$trace.end.$j"
  count_calls "$trace.start.$j" >>"$trace.start.counts"
  count_calls "$trace.end.$j" >>"$trace.end.counts"
done
column_medians() { for k in $(seq 10); do cut -d' ' -f"$k" "$1" | median; done | paste -s -d' '; }
column_sums() { awk '{for (k = 1; k <= NF; k++) s[k] += $k} END {for (k = 1; k <= NF; k++) printf "%d ", s[k]; print ""}' "$1"; }
read -r -a cs < <(column_medians "$trace.start.counts")
read -r -a ce < <(column_medians "$trace.end.counts")
read -r -a ss < <(column_sums "$trace.start.counts")
read -r -a se < <(column_sums "$trace.end.counts")
if ((cs[0] == 0 || ce[0] == 0)); then
  echo "frame_seek: the traces show no call of rvffs" >&2
  exit 1
fi
labels=("all system calls" "open/openat" "read/pread64" "stat/fstat/newfstatat" "close" "lseek"
        "opens of chunk files (.RVF, .Rnn)" "reads of chunk files" "opens of the index file (.IDX)"
        "reads of the index file")
printf 'system calls of rvffs during a first read, median of %s reads near the start (frames %s)
' \
  "$traces" "${traced_start[*]}"
printf 'and of %s near the end (frames %s):
' "$traces" "${traced_end[*]}"
printf '  %-36s %6s %6s\n' "" start end
for k in "${!labels[@]}"; do printf '  %-36s %6s %6s\n' "${labels[k]}" "${cs[k]}" "${ce[k]}"; done
cr=$(echo "${ce[0]} / ${cs[0]}" | bc -l)
printf 'system call verdict: near the end %.3fx near the start, within 1.1x: %s\n' \
  "$cr" "$(echo "$cr <= 1.1" | bc -l | sed 's/1/yes/; s/0/no/')"
printf 'in all %s traced reads: %s opens of chunk files, %s opens and %s reads of the index file (want 0, 0, 0)\n' \
  "$((2 * traces))" "$((ss[6] + se[6]))" "$((ss[8] + se[8]))" "$((ss[9] + se[9]))"
