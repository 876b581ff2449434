# Paired timing for the bench scripts; source it. A machine shared with other
# work drifts in speed, so two commands are timed in turn (A B A B ...) and
# each pair gives one ratio A/B; the medians of the times and of the ratios
# are what the scripts print. Wall time comes from bash's clock around each
# run, CPU time (user + system) from bash's `times` for the finished child;
# on a busy machine the CPU figures hold better than the wall figures. Peak
# RSS comes from /usr/bin/time in three runs of each side apart from the
# timed ones (the largest), so its own start-up is in no time.
#
#   paired RUNS             times the arrays A and B (commands with arguments)
#                           and sets MEDIAN_A, MEDIAN_B (wall seconds), RATIO
#                           (the median of A/B), CPU_A, CPU_B, CPU_RATIO (the
#                           same for CPU seconds), PEAK_A, PEAK_B (KiB).
# Exit statuses are not judged (a text-file verify ends with status 1); the
# scripts check the outcome once themselves.

export LC_ALL=C
PAIRED_TMP=$(mktemp)
trap 'rm -f "$PAIRED_TMP"*' EXIT

# CPU seconds (user + system) of the finished children in a `times` output.
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# run_once COMMAND...: prints "wall-seconds cpu-seconds" of one run. `times`
# is a builtin, so nothing but the command runs between the two readings.
run_once() {
  local start end
  times > "$PAIRED_TMP.before"
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  times > "$PAIRED_TMP.after"
  awk -v s="$start" -v e="$end" -v c0="$(children_cpu "$PAIRED_TMP.before")" \
    -v c1="$(children_cpu "$PAIRED_TMP.after")" 'BEGIN { printf "%.6f %.3f\n", e - s, c1 - c0 }'
}

# peak_of COMMAND...: the largest peak RSS (KiB) of three runs.
peak_of() {
  local i kib peak=0
  for i in 1 2 3; do
    /usr/bin/time -f '%M' -o "$PAIRED_TMP" "$@" >/dev/null 2>&1 || true
    kib=$(tail -n 1 "$PAIRED_TMP")
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}

median() {  # of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }

paired() {
  local runs=$1 i wa ca wb cb
  local walls_a=() walls_b=() ratios=() cpus_a=() cpus_b=() cpu_ratios=()
  run_once "${A[@]}" >/dev/null  # warm-up: page cache, dynamic loader
  run_once "${B[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    read -r wa ca < <(run_once "${A[@]}")
    read -r wb cb < <(run_once "${B[@]}")
    walls_a+=("$wa")
    walls_b+=("$wb")
    ratios+=("$(ratio "$wa" "$wb")")
    cpus_a+=("$ca")
    cpus_b+=("$cb")
    cpu_ratios+=("$(ratio "$ca" "$cb")")
  done
  MEDIAN_A=$(printf '%s\n' "${walls_a[@]}" | median)
  MEDIAN_B=$(printf '%s\n' "${walls_b[@]}" | median)
  RATIO=$(printf '%s\n' "${ratios[@]}" | median)
  CPU_A=$(printf '%s\n' "${cpus_a[@]}" | median)
  CPU_B=$(printf '%s\n' "${cpus_b[@]}" | median)
  CPU_RATIO=$(printf '%s\n' "${cpu_ratios[@]}" | median)
  PEAK_A=$(peak_of "${A[@]}")
  PEAK_B=$(peak_of "${B[@]}")
}
