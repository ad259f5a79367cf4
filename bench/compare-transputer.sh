#!/usr/bin/env bash
# The emulator's compute benchmarks of two builds side by side in one run, by turns on the same
# processor: BASE_BUILD (an older tree's build folder) against this tree's build. Prints each
# benchmark's median and best x_T414 for both and the ratios new/old; the target is at least
# 0.97. On a shared machine the best of the rounds is the steadier figure.
#   bench/compare-transputer.sh BASE_BUILD [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:?usage: bench/compare-transputer.sh BASE_BUILD [ROUNDS]}
rounds=${2:-5}
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((i = 0; i < rounds; ++i)); do
  for side in old new; do
    dir=build
    [[ $side == old ]] && dir=$base
    # The example's boot file from this tree for both, so that both run the same program.
    VELDNET_BENCH_BOOT_FILE=$PWD/build/examples/bench/bench.btl taskset -c "$cpu" \
      "$dir/bench_transputer" --benchmark_filter='BM_Compute' --benchmark_format=json \
      >"$out/$side.$i.json" 2>/dev/null
  done
done
python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
figures = {}
for side in ("old", "new"):
    for i in range(rounds):
        for b in json.load(open(f"{out}/{side}.{i}.json"))["benchmarks"]:
            figures.setdefault((b["name"], side), []).append(b["x_T414"])
for name in sorted({n for n, _ in figures}):
    for label, pick in (("median", statistics.median), ("best", max)):
        old = pick(figures[(name, "old")])
        new = pick(figures[(name, "new")])
        print(f"{name:40s} {label:6s} old {old:6.1f} x_T414  new {new:6.1f} x_T414"
              f"  new/old {new / old:.3f}")
PY
