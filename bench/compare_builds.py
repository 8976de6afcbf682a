#!/usr/bin/env python3
"""Call and pooled Connect of two builds side by side: the benchmark binaries of an old and a new
build run alternately (old first in even rounds, new first in odd ones), pinned to the same CPUs,
for several rounds. Each benchmark measures the library next to a raw socket exchange in the same
process, so its `ratio` (library / raw) is the figure to compare across builds; the absolute
microseconds drift with the machine's load between runs.

  bench/compare_builds.py OLD/bench NEW/bench [rounds] [cpus]

Prints, per benchmark and counter, the median over the rounds of each build and new / old."""
import json
import statistics
import subprocess
import sys

RUNS = [
    ("call_bench", "BM_CallVsRaw/(0/0|1024/1024|65536/65536)/|BM_CallWithDeadline/(0|1024)/"),
    ("connect_bench",
     "BM_ConnectClosePooledVsTwoRawRoundTrips|BM_CallThroughputVsRawRoundTrip/real_time/threads:1$"),
    ("client_bench", "BM_Client"),
]


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cpus = sys.argv[4] if len(sys.argv) > 4 else "8,9"
    trees = {"old": old, "new": new}
    results = {}
    for r in range(rounds):
        for tree in ("old", "new") if r % 2 == 0 else ("new", "old"):
            for binary, pattern in RUNS:
                out = subprocess.run(
                    ["taskset", "-c", cpus, f"{trees[tree]}/{binary}",
                     "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                    capture_output=True, text=True, check=True).stdout
                for bench in json.loads(out)["benchmarks"]:
                    for key, value in bench.items():
                        if key == "ratio" or key.endswith("_us") or key == "cpu_time":
                            results.setdefault((bench["name"], key), {}).setdefault(
                                tree, []).append(value)
    for (name, key), by_tree in sorted(results.items()):
        o = statistics.median(by_tree["old"])
        n = statistics.median(by_tree["new"])
        print(f"{name:58s} {key:24s} old {o:10.3f} new {n:10.3f} new/old {n / o:6.3f}")


if __name__ == "__main__":
    main()
