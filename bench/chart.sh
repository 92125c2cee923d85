#!/usr/bin/env bash
# Draws the results of bench/run.sh as an SVG bar chart: requests/s of every
# server for every case, side by side, on a logarithmic axis (the cases span
# from thousands to hundreds of thousands of requests/s).
# Usage: bench/chart.sh bench.tsv bench.svg
set -euo pipefail
tsv=$1 svg=$2
title=$(sed -n '1s/^# //p' "$tsv")
wide=$(mktemp)
trap 'rm -f "$wide"' EXIT
# One row per case, one column per server, in the order they first appear.
awk -F'\t' '
  NR <= 2 { next }
  !($1 in seen) { seen[$1] = 1; cases[++nc] = $1 }
  !($2 in known) { known[$2] = 1; servers[++ns] = $2 }
  { v[$1, $2] = $3 }
  END {
    printf "case"; for (s = 1; s <= ns; s++) printf "\t%s", servers[s]; printf "\n"
    for (c = 1; c <= nc; c++) {
      printf "%s", cases[c]
      for (s = 1; s <= ns; s++) printf "\t%s", v[cases[c], servers[s]]
      printf "\n"
    }
  }' "$tsv" >"$wide"
columns=$(head -1 "$wide" | awk -F'\t' '{ print NF }')
# The header line is wrapped so that the chart stays narrow.
subtitle=$(fold -s -w 150 <<<"$title" | sed ':a;N;$!ba;s/\n/\\n/g')
gnuplot <<PLOT
set terminal svg size 1400,720 dynamic font "sans,12" background rgb "white"
set output "$svg"
set datafile separator "\t"
set termoption noenhanced
set title "Requests per second by case and server (higher is better)\n$subtitle" font ",11"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 noborder
set boxwidth 0.9
set logscale y
set format y "%.0s%c"
set ytics (1000, 3000, 10000, 30000, 100000, 300000, 1000000)
set ylabel "requests/s (log scale)"
set yrange [1000:*]
set grid ytics
set key top right horizontal
set xtics rotate by -35 scale 0 font ",11"
set bmargin 11
set rmargin 16
plot for [i=2:$columns] "$wide" using i:xtic(1) title columnheader(i)
PLOT
