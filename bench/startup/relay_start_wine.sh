#!/usr/bin/env bash
# Relay start under Wine, to its answer to `initialize`, against a trivial Windows
# program started the same way: both get the same one-line standard input, read it to
# its end and exit (the relay answers first). Median wall time with hyperfine, on a warm
# wineserver of the build folder's prefix.
# usage: bench/startup/relay_start_wine.sh [build folder]
#        (configure build-windows with -DTQ_BUILD_BENCH=ON; scripts/test-windows makes it)
set -euo pipefail
build=${1:-build-windows}
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wineserver" -p </dev/null >/dev/null 2>&1 || true  # fails when one already serves the prefix
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

input=$(mktemp)
trap 'rm -f "$input"; "$wineserver" -k >/dev/null 2>&1 || true' EXIT
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"bench","version":"1"}}}' >"$input"
answer=$("$wine" "$build/tessavel-quorvan.exe" mcp <"$input")
case "$answer" in *'"serverInfo"'*) ;; *) echo "the relay did not answer initialize: $answer" >&2; exit 1 ;; esac

hyperfine --warmup 5 --runs ${RUNS:-40} \
  -n trivial "$wine $build/bench/bench_trivial.exe < $input > /dev/null" \
  -n relay "$wine $build/tessavel-quorvan.exe mcp < $input > /dev/null" \
  --export-json /tmp/tq-relay-start-wine.json >/dev/null
python3 - /tmp/tq-relay-start-wine.json <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
trivial, relay = (results[name]["median"] * 1000 for name in ("trivial", "relay"))
print(f"median wall under Wine: trivial {trivial:.1f} ms, relay to its initialize answer {relay:.1f} ms, ratio {relay / trivial:.2f}")
PY
