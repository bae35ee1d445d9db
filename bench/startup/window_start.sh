#!/usr/bin/env bash
# Window mode: time from exec to the page's load event, under a virtual display.
# usage: scripts/desktop-session bench/startup/window_start.sh [build folder] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-10}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
times=()
for _ in $(seq "$runs"); do
  rm -f "$home/out.log"
  start=$(date +%s%N)
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    "$build/tessavel-quorvan" >"$home/out.log" 2>&1 &
  pid=$!
  until grep -q "page loaded" "$home/out.log" 2>/dev/null; do sleep 0.005; done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  times+=($(( (end - start) / 1000000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "exec to load event: median " a[int((NR+1)/2)] " ms, min " a[1] " ms, max " a[NR] " ms over " NR " runs"}'
