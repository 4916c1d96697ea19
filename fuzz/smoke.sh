#!/usr/bin/env bash
# Short run of one fuzz target over its seed corpus: new inputs go to a
# scratch directory, the committed corpus is only read.
#   fuzz/smoke.sh BINARY CORPUS_DIR RUNS
set -euo pipefail
bin=$1; corpus=$2; runs=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dirs=("$scratch")
[ -d "$corpus" ] && dirs+=("$corpus")
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} "$bin" -runs="$runs" -max_total_time=120 -rss_limit_mb=4096 "${dirs[@]}" 2>&1 | tail -5
