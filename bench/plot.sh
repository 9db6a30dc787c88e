#!/usr/bin/env bash
# Renders the CSV written by mmf_bench as a PNG chart: GB/s over block size,
# one line per writer, both axes logarithmic. With BEFORE.csv, the
# MemMapFileIO row of that earlier run is drawn too, dashed.
#
#   bench/plot.sh RESULTS.csv [CHART.png] [TITLE] [BEFORE.csv]
#
# Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
csv=${1:?usage: plot.sh RESULTS.csv [CHART.png] [TITLE] [BEFORE.csv]}
png=${2:-${csv%.csv}.png}
title=${3:-MemMappedFileIO write throughput}
before=${4:-}

# Writer names in the order of the CSV, one per line, without quotes.
mapfile -t writers < <(tail -n +2 "$csv" | cut -d, -f1 | tr -d '"' | awk '!seen[$0]++')
[ ${#writers[@]} -gt 0 ] || { echo "plot.sh: no rows in $csv" >&2; exit 1; }

# Library rows: bold, squares, warm colours; alternatives: thin, circles.
library_colours=('#c0392b' '#e67e22' '#8e44ad' '#d4ac0d')
other_colours=('#1f77b4' '#17becf' '#2ca02c' '#7f7f7f' '#9467bd' '#8c564b' '#bcbd22' '#0b3d91')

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
  lib=0
  other=0
  for w in "${writers[@]}"; do
    case "$w" in
      MemMapFileIO*|MMFWriter*)
        style="linespoints lw 3 pt 5 ps 1.2 lc rgb '${library_colours[$((lib % 4))]}'"
        lib=$((lib + 1)) ;;
      memcpy*) style="lines lw 2 dt 2 lc rgb 'gray40'" ;;
      *)
        style="linespoints lw 1.5 pt 7 ps 0.8 lc rgb '${other_colours[$((other % 8))]}'"
        other=$((other + 1)) ;;
    esac
    # Rows of other writers and failed cells become NaN and are skipped.
    printf '%s"%s" skip 1 using 3:((strcol(1) eq "%s" && $12 == 0) ? $5 : NaN) with %s title "%s"' \
      "$sep" "$csv" "$w" "$style" "$w"
    sep=', \
     '
  done
  if [ -n "$before" ]; then
    printf '%s"%s" skip 1 using 3:((strcol(1) eq "MemMapFileIO" && $12 == 0) ? $5 : NaN) with linespoints lw 2 dt 3 pt 4 lc rgb "%s" title "MemMapFileIO, before"' \
      "$sep" "$before" "${library_colours[0]}"
  fi
  echo
} >"$script"
gnuplot "$script"
echo "plot.sh: wrote $png"
