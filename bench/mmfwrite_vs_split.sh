#!/usr/bin/env bash
# Times `mmfwrite --input` of one large cached file into segments against
# `split -b` of the same file into pieces of the same size and `cat` of it
# into one file, all in the same directory, and prints a Markdown table:
# the median wall time of the repetitions, the rate, user and system time,
# peak resident set, and each command's ratio to split's rate.
#
#   bench/mmfwrite_vs_split.sh [DIR] [SIZE_MIB] [REPS]
#
# DIR defaults to /var/tmp, SIZE_MIB to 2048, REPS to 3. Environment:
# MMFWRITE (the binary, default build/tools/mmfwrite), MMFWRITE_BEFORE
# (another mmfwrite to time beside it, e.g. a build of an earlier version),
# SEGMENT (the segment size, default 512M), MMFWRITE_ARGS (more options for
# mmfwrite). The commands take turns, one repetition each; every run starts
# from an empty output directory after a syncfs, and is timed without any
# flush, as the tools leave it. Needs GNU time (/usr/bin/time).
set -euo pipefail
dir=${1:-/var/tmp}
mib=${2:-2048}
reps=${3:-3}
mmfwrite=${MMFWRITE:-build/tools/mmfwrite}
segment=${SEGMENT:-512M}
read -r -a extra <<<"${MMFWRITE_ARGS:-}"

[ -x "$mmfwrite" ] || { echo "mmfwrite_vs_split.sh: no $mmfwrite (build it first)" >&2; exit 2; }
work=$(mktemp -d "$dir/mmf-vs-split-XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$work/input.bin
out=$work/out

echo "mmfwrite_vs_split.sh: making a ${mib} MiB input in $work" >&2
head -c "$((mib << 20))" /dev/urandom >"$input"
cat "$input" >/dev/null  # in the page cache, as for every command below

# run NAME COMMAND...: one timed run into an empty $out; prints
# "wall user sys maxrss_kib".
run() {
  rm -rf "$out" && mkdir "$out"
  sync -f "$work"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

mmfwrite_cmd=("$mmfwrite" -q "${extra[@]}" --max-size "$segment" --input "$input" "$out/seg" dat)
tools=(mmfwrite split cat)
if [ -n "${MMFWRITE_BEFORE:-}" ]; then
  before_cmd=("$MMFWRITE_BEFORE" -q "${extra[@]}" --max-size "$segment" --input "$input" \
    "$out/seg" dat)
  tools=(mmfwrite before split cat)
fi
split_cmd=(split -b "$segment" "$input" "$out/x")
cat_cmd=(sh -c 'cat "$1" >"$2"' cat "$input" "$out/all")

# The segments hold the input, in order.
run "${mmfwrite_cmd[@]}" >/dev/null
if ! cat $(ls "$out"/seg*.dat | sort -V) | cmp -s - "$input"; then
  echo "mmfwrite_vs_split.sh: mmfwrite's segments differ from the input" >&2
  exit 1
fi

declare -A wall user sys rss times
for ((i = 0; i < reps; ++i)); do
  for tool in "${tools[@]}"; do
    case $tool in
      mmfwrite) line=$(run "${mmfwrite_cmd[@]}") ;;
      before) line=$(run "${before_cmd[@]}") ;;
      split) line=$(run "${split_cmd[@]}") ;;
      cat) line=$(run "${cat_cmd[@]}") ;;
    esac
    echo "  $tool rep $((i + 1)): $line (wall user sys maxrss_kib)" >&2
    times[$tool]+="$line"$'\n'
  done
done
for tool in "${tools[@]}"; do
  # The repetition with the median wall time.
  median=$(printf '%s' "${times[$tool]}" | sort -n -k1,1 | sed -n "$(((reps + 1) / 2))p")
  read -r wall[$tool] user[$tool] sys[$tool] rss[$tool] <<<"$median"
done

bytes=$((mib << 20))
fs=$(df --output=fstype "$dir" | tail -n 1)
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "## mmfwrite --input against split -b and cat ($fs)"
echo
echo "A cached ${mib} MiB file of random bytes into $dir ($fs), segments of $segment, median of"
echo "$reps by wall time, no flush. Load average after the runs: $load on $(nproc) CPUs."
echo
echo "| command | wall s | GB/s | user s | sys s | max RSS | rate / split's |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for tool in "${tools[@]}"; do
  case $tool in
    mmfwrite) cmd="mmfwrite --max-size $segment ${MMFWRITE_ARGS:+$MMFWRITE_ARGS }--input" ;;
    before) cmd="mmfwrite (before) --max-size $segment ${MMFWRITE_ARGS:+$MMFWRITE_ARGS }--input" ;;
    split) cmd="split -b $segment" ;;
    cat) cmd="cat >" ;;
  esac
  awk -v c="$cmd" -v w="${wall[$tool]}" -v u="${user[$tool]}" -v s="${sys[$tool]}" \
      -v r="${rss[$tool]}" -v b="$bytes" -v ws="${wall[split]}" 'BEGIN {
    printf "| `%s` | %.2f | %.2f | %.2f | %.2f | %d MiB | %.2f× |\n",
           c, w, (w > 0 ? b / w / 1e9 : 0), u, s, r / 1024, (w > 0 ? ws / w : 0) }'
done
