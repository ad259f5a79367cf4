#!/usr/bin/env bash
# The emulator's compute benchmarks of two builds side by side in one run, by turns on the same
# processor: BASE_BUILD (an older tree's build folder) against this tree's build. Prints each
# benchmark's median and best x_T414 (per second of CPU time) for both and the ratios new/old;
# the target is at least 0.97. Where valgrind is installed it also counts the host instructions
# one run of the example's benchmark takes on each build: on a machine shared with other work,
# the steady figure.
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
            # Per second of the process's own CPU time, which other programs on a shared
            # machine disturb less than the wall clock.
            figures.setdefault((b["name"], side), []).append(
                b["x_T414"] * b["real_time"] / b["cpu_time"])
for name in sorted({n for n, _ in figures}):
    for label, pick in (("median", statistics.median), ("best", max)):
        old = pick(figures[(name, "old")])
        new = pick(figures[(name, "new")])
        print(f"{name:40s} {label:6s} old {old:6.1f} x_T414  new {new:6.1f} x_T414"
              f"  new/old {new / old:.3f}")
PY
if command -v valgrind >/dev/null; then
  for side in old new; do
    dir=build
    [[ $side == old ]] && dir=$base
    VELDNET_BENCH_BOOT_FILE=$PWD/build/examples/bench/bench.btl valgrind --tool=callgrind \
      --callgrind-out-file=/dev/null "$dir/bench_transputer" --benchmark_min_time=0.001 \
      --benchmark_filter=BM_ComputeExample 2>&1 >/dev/null |
      sed -n "s/.*Collected : \([0-9]*\).*/\1/p" >"$out/$side.instructions"
  done
  python3 - "$out" <<'PY'
import sys
old, new = (int(open(f"{sys.argv[1]}/{side}.instructions").read()) for side in ("old", "new"))
print(f"BM_ComputeExample host instructions    old {old}  new {new}  new/old {new / old:.4f}")
PY
fi
