#!/usr/bin/env bash
# Runs the playback, listing, open and compressed-playback benchmarks one
# after the other (never two at once), for each processor count given, and
# prints their figures. The recordings are generated once and shared by the
# runs (RVFFS_BENCH_CACHE, a scratch directory removed at the end unless it
# was given).
#
# usage: bench/acceptance.sh [--quick] [CORES...]
#   CORES   processor counts to pin to ("all" for unpinned); default: all 4 2
#   --quick passed on to every script
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quick=()
counts=()
for a in "$@"; do
  case $a in
    --quick) quick=(--quick) ;;
    all | [0-9]*) counts+=("$a") ;;
    *) sed -n '/^# usage:/,/^#   --quick/p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(all 4 2)
if [ -z "${RVFFS_BENCH_CACHE:-}" ]; then
  RVFFS_BENCH_CACHE=$(mktemp -d)
  trap 'rm -rf "$RVFFS_BENCH_CACHE"' EXIT
fi
export RVFFS_BENCH_CACHE
for c in "${counts[@]}"; do
  pin=()
  [ "$c" = all ] || pin=(--cores "$c")
  echo "=== $c processors ==="
  for script in "dng_playback.sh" "dng_playback.sh --corrections" listing.sh open_read.sh compressed_playback.sh; do
    echo "--- $script"
    read -r -a cmd <<< "$script"
    "$here/${cmd[0]}" "${cmd[@]:1}" "${pin[@]}" "${quick[@]}"
  done
done
