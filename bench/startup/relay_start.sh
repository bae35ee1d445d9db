#!/usr/bin/env bash
# Relay start against a trivial C++ program built the same way: median wall time
# (hyperfine) and peak resident memory (GNU time), and the libraries relay mode maps.
# usage: bench/startup/relay_start.sh [build folder]   (configure with -DTQ_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build}
exe="$build/tessavel-quorvan"
trivial="$build/bench/bench_trivial"

# hyperfine gives each run an empty standard input.
hyperfine -N --warmup 20 --runs 300 \
  "$trivial" "$exe mcp" --export-json /tmp/tq-relay-start.json >/dev/null
python3 - /tmp/tq-relay-start.json <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
trivial, relay = (r["median"] * 1000 for r in results)
print(f"median wall: trivial {trivial:.2f} ms, relay {relay:.2f} ms, ratio {relay / trivial:.2f}")
PY
for cmd in "$trivial" "$exe mcp"; do
  kib=$( { /usr/bin/time -f %M $cmd < /dev/null >/dev/null; } 2>&1 )
  echo "peak RSS: $cmd: $((kib)) KiB"
done
echo "libraries mapped in relay mode:"
printf '' | LD_DEBUG=libs "$exe" mcp 2>&1 | sed -n 's/.*calling init: //p' | sort -u
