#!/bin/sh
# Builds the benchmarks in a Release tree and runs them twice: everything with
# the default allocator (three repetitions, medians reported), then the
# listings again with glibc's malloc asked for transparent huge pages, which
# takes the kernel's page-fault work on fresh blocks out of the figures.
# Then hosts.py times lvpm, the mpv plug-in and the VLC module on accounts of
# 10,000 to 1,000,000 files (--library-only leaves that out).
# Writes results.json, results-hugepages.json, table.md, cost_per_row.png,
# hosts.json, hosts.md and hosts_cost_per_entry.png into the build tree;
# --commit-plot also copies the plots to bench/.
# Further arguments go to lvpm_bench (e.g. --benchmark_filter=files).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${LVPM_BENCH_BUILD:-$top/build-bench}
commit_plot=0
hosts=1
while [ $# -gt 0 ]; do
  case $1 in
    --commit-plot) commit_plot=1 ;;
    --library-only) hosts=0 ;;
    *) break ;;
  esac
  shift
done

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "$hosts" = 1 ]; then
  cmake --build "$build" --target lvpm_bench lvpm_cli pz pz_vlc lvpm_plugin pz_kodi_addon
else
  cmake --build "$build" --target lvpm_bench
fi

out=$build/bench
"$out/lvpm_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results.json" --benchmark_out_format=json "$@"
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$out/lvpm_bench" \
  --benchmark_filter='^(list|floor|download)/' \
  --benchmark_out="$out/results-hugepages.json" --benchmark_out_format=json "$@"

# matplotlib comes from the distribution's python3 (python3-matplotlib); a
# python3 earlier on PATH may lack it.
py=python3
if ! "$py" -c 'import matplotlib' 2>/dev/null; then py=/usr/bin/python3; fi
"$py" "$here/report.py" "$out/results.json" --table \
  --also "huge pages=$out/results-hugepages.json" \
  --png "$out/cost_per_row.png" | tee "$out/table.md"
if [ "$commit_plot" = 1 ]; then cp "$out/cost_per_row.png" "$here/cost_per_row.png"; fi
echo "results: $out/results.json, $out/table.md, $out/cost_per_row.png"

if [ "$hosts" = 1 ]; then
  "$py" "$here/hosts.py" --build "$build" --out "$out" \
    --png "$out/hosts_cost_per_entry.png" | tee "$out/hosts.md"
  if [ "$commit_plot" = 1 ]; then
    cp "$out/hosts_cost_per_entry.png" "$here/hosts_cost_per_entry.png"
  fi
  echo "hosts: $out/hosts.json, $out/hosts.md, $out/hosts_cost_per_entry.png"
fi
