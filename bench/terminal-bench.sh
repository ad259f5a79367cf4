#!/usr/bin/env bash
# Runs bench_terminal and sets each figure beside its baseline from the same run:
#   output: time of 20 MB into an 80x25 pane, over cat's (at most 1.0 is the target);
#   keys:   median time from a typed key to its taker (the target: within 20 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target bench_terminal >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench_terminal" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json \
  --benchmark_report_aggregates_only=true >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f"{b['run_name']}: {b.get('error_message')}")
        continue
    name = b["run_name"].split("/iterations")[0]
    if b.get("aggregate_name") in (None, "median"):
        runs[name] = b
cat = runs.get("Output/cat")
for name in ("Output/terminal-console", "Output/server", "Output/server-undrawn"):
    if cat and name in runs:
        print(f"{name}: {runs[name]['real_time']:.0f} ms, cat {cat['real_time']:.0f} ms, "
              f"ratio {runs[name]['real_time'] / cat['real_time']:.2f}")
base = runs.get("KeyLatency/raw-cat")
for name in ("KeyLatency/terminal-console", "KeyLatency/server"):
    if base and name in runs:
        print(f"{name}: median {runs[name]['median_ms']:.2f} ms, raw cat {base['median_ms']:.2f} ms")
PY
