#!/usr/bin/env bash
# The full measurement: the throughput tables on tmpfs and on ext4 (with the
# prefetch rows), the growth-step sweep on ext4, the per-append call cost,
# and mmfwrite --input against split -b and cat. Results go to
# bench/results/TAG-*.{md,csv,png,txt} (with the cost probe's figures);
# TAG-summary.md collects the tables.
#
#   bench/run_all.sh TAG [BUILD_DIR] [TOTAL]
#
# BUILD_DIR (default build-rel) must hold a build of mmf_bench,
# mmf_append_micro and mmfwrite; TOTAL (default 1G) is the bytes per cell.
# Environment: TMPFS_DIR (default /dev/shm), DISK_DIR (default /var/tmp,
# which must be on a disk filesystem). Run it on a quiet machine: each part
# records the load average it saw.
set -euo pipefail
cd "$(dirname "$0")/.."
tag=${1:?usage: bench/run_all.sh TAG [BUILD_DIR] [TOTAL]}
build=${2:-build-rel}
total=${3:-1G}
tmpfs=${TMPFS_DIR:-/dev/shm}
disk=${DISK_DIR:-/var/tmp}
out=bench/results/$tag
mkdir -p bench/results

echo "run_all.sh: $tag, $total per cell; tmpfs $tmpfs ($(df --output=fstype "$tmpfs" | tail -n 1)), disk $disk ($(df --output=fstype "$disk" | tail -n 1))" >&2
# A writer that reports an error fails its cells (marked in the tables);
# the other parts still run, and the exit status says so at the end.
status=0
"$build/bench/mmf_bench" --prefetch --total "$total" --dir "$tmpfs" --out "$out-tmpfs" >/dev/null ||
  status=1
"$build/bench/mmf_bench" --prefetch --total "$total" --dir "$disk" --out "$out-ext4" >/dev/null ||
  status=1
"$build/bench/mmf_bench" --prefetch --total "$total" --dir "$disk" --steps 1M,16M,64M,256M,1G \
  --blocks 100,64K,1M --no-memory --out "$out-steps" >/dev/null || status=1
"$build/bench/mmf_append_micro" --dir="$tmpfs" >"$out-micro.txt" 2>&1 || status=1
MMFWRITE=$build/tools/mmfwrite bench/mmfwrite_vs_split.sh "$disk" 2048 3 >"$out-mmfwrite.md" ||
  status=1
"$build/bench/mmf_cost_probe" "$tmpfs" 256 >"$out-probe-tmpfs.txt" 2>&1 || status=1
"$build/bench/mmf_cost_probe" "$disk" 256 >"$out-probe-ext4.txt" 2>&1 || status=1
if command -v gnuplot >/dev/null; then
  bench/plot.sh "$out-tmpfs.csv" "$out-tmpfs.png" "write throughput on tmpfs ($tag)"
  bench/plot.sh "$out-ext4.csv" "$out-ext4.png" "write throughput on ext4 ($tag)"
fi
cat "$out-tmpfs.md" "$out-ext4.md" "$out-steps.md" "$out-mmfwrite.md" >"$out-summary.md"
echo "run_all.sh: wrote $out-*" >&2
exit $status
