#!/usr/bin/env bash
# Renders the CSV written by mmf_bench as a PNG chart: GB/s over block size,
# one line per writer, both axes logarithmic.
#
#   bench/plot.sh RESULTS.csv [CHART.png] [TITLE]
#
# Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
csv=${1:?usage: plot.sh RESULTS.csv [CHART.png] [TITLE]}
png=${2:-${csv%.csv}.png}
title=${3:-MemMappedFileIO write throughput}

# Writer names in the order of the CSV, one per line, without quotes.
mapfile -t writers < <(tail -n +2 "$csv" | cut -d, -f1 | tr -d '"' | awk '!seen[$0]++')
[ ${#writers[@]} -gt 0 ] || { echo "plot.sh: no rows in $csv" >&2; exit 1; }

script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
  echo "set terminal pngcairo size 1200,720 font 'Sans,11'"
  echo "set output '$png'"
  echo "set datafile separator ','"
  echo "set title \"$title\""
  echo "set logscale xy 2"
  echo "set logscale y 10"
  echo "set xlabel 'block size (bytes)'"
  echo "set ylabel 'GB/s (median)'"
  echo "set xtics ('16 B' 16, '100 B' 100, '4 KiB' 4096, '64 KiB' 65536, '1 MiB' 1048576, '16 MiB' 16777216)"
  echo "set grid"
  echo "set key outside right top"
  echo "set xrange [10:30000000]"
  printf 'plot '
  sep=''
  for w in "${writers[@]}"; do
    style='linespoints lw 2 pt 7'
    case "$w" in
      MemMapFileIO*|MMFWriter*) style='linespoints lw 3 pt 5' ;;
      memcpy*) style='lines lw 2 dt 2 lc rgb "gray40"' ;;
    esac
    # Rows of other writers and failed cells become NaN and are skipped.
    printf '%s"%s" skip 1 using 3:((strcol(1) eq "%s" && $12 == 0) ? $5 : NaN) with %s title "%s"' \
      "$sep" "$csv" "$w" "$style" "$w"
    sep=', \
     '
  done
  echo
} >"$script"
gnuplot "$script"
echo "plot.sh: wrote $png"
