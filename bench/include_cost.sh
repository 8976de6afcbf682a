#!/bin/sh
# The compile-time cost of each public header: the time to compile a translation unit that
# includes only that header, next to one that includes only the standard headers the client's
# declarations need (<string> <string_view> <vector> <optional> <cstdint> <functional> <chrono>
# <memory>), compiled alternately in the same run. Prints, per header, the median of the runs
# and its ratio to the baseline's median.
#
#   bench/include_cost.sh [source tree] [runs]     (CXX picks the compiler; g++ by default)
set -eu
src=${1:-.}
runs=${2:-7}
cxx=${CXX:-g++}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# version.h is generated at configure time; a stand-in serves for compiling.
mkdir -p "$tmp/gen/quorvel"
printf '#pragma once\n#define QUORVEL_VERSION_MAJOR 0\n' >"$tmp/gen/quorvel/version.h"
printf '#include <string>\n#include <string_view>\n#include <vector>\n#include <optional>\n#include <cstdint>\n#include <functional>\n#include <chrono>\n#include <memory>\n' >"$tmp/baseline.cc"

# Median wall time, in milliseconds, of compiling $1 `runs` times.
time_of() {
  i=0
  : >"$tmp/times"
  while [ "$i" -lt "$runs" ]; do
    t0=$(date +%s%N)
    "$cxx" -std=c++20 -O0 -fsyntax-only -I "$src/include" -I "$tmp/gen" "$1"
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000)) >>"$tmp/times"
    i=$((i + 1))
  done
  sort -n "$tmp/times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

base=$(time_of "$tmp/baseline.cc")
printf '%-28s %8s %7s\n' header ms ratio
printf '%-28s %8d %7s\n' "(standard headers)" "$base" 1.00
for h in "$src"/include/quorvel/*.h; do
  name=$(basename "$h")
  printf '#include "quorvel/%s"\n' "$name" >"$tmp/one.cc"
  # The baseline again right before, so both see the same machine state.
  base=$(time_of "$tmp/baseline.cc")
  ms=$(time_of "$tmp/one.cc")
  printf '%-28s %8d %7.2f\n' "$name" "$ms" "$(echo "$ms $base" | awk '{print $1 / $2}')"
done
