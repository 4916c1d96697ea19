#!/usr/bin/env bash
# Copying NAME.wav of a 30-minute recording through read_wav against reading
# an ordinary file of the same bytes, both in 128 KiB reads, measured side by
# side in one run; prints the medians of five runs and their ratio.
#   bench/wav_copy.sh [BUILD_DIR]
set -euo pipefail
build=${1:-${RVFFS_BUILD:-build}}
bench="$build/bench_outputs_wav"
[ -x "$bench" ] || { echo "wav_copy.sh: $bench is not built" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_filter='BM_copy|BM_first_read|BM_header_read' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
/usr/bin/python3 - "$json" <<'PY'
import json, os, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b["aggregate_name"] == "median"}
wav = runs["BM_copy_wav/real_time"]
real = runs["BM_copy_real_file/real_time"]
first = runs["BM_first_read/real_time"]
head = runs["BM_header_read"]
print(f"cores: {os.cpu_count()}")
print(f"copy of NAME.wav via read_wav: {wav['bytes_per_second'] / 2**30:.2f} GiB/s ({wav['real_time']:.1f} ms)")
print(f"copy of an ordinary file:      {real['bytes_per_second'] / 2**30:.2f} GiB/s ({real['real_time']:.1f} ms)")
print(f"first read of the recording:   {first['real_time']:.1f} ms")
print(f"fixed cost of one read:        {head['real_time'] / 1000:.1f} us")
print(f"ratio (read_wav / ordinary file): {wav['bytes_per_second'] / real['bytes_per_second']:.2f}")
PY
