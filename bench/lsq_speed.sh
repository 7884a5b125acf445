#!/usr/bin/env bash
# firdesign's whole run with --method least-squares against the same run
# with --method sampling, alternating, the median of RUNS each: a PNG plot,
# a CSV table and f64 taps of each layout at 4096 and 65,536 taps; then
# the largest resident size of each at 1,048,576 taps (GNU time's %M).
# Usage: bench/lsq_speed.sh [BUILD_DIR [RUNS]]
set -euo pipefail
build=${1:-build}
runs=${2:-9}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/firload-lsq.XXXXXX")
trap 'rm -rf "$work"' EXIT
layouts="loudness.eq headphone-parametric.txt rew-filters.txt"

# Seconds of one run of the command.
timed() {
	local start=$EPOCHREALTIME
	"$@" >"$work/out" 2>"$work/err" || true
	local end=$EPOCHREALTIME
	echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run() { # method n layout
	"$build/firdesign" -q -r 48000 -n "$2" --method "$1" -P "$work/x.png" -R "$work/x.csv" \
		-T "$work/x.f64" "$top/examples/$3"
}

echo "firdesign -P x.png -R x.csv -T x.f64, least squares against sampling (seconds, median of $runs)"
printf '%-26s %8s %10s %10s %7s\n' layout N lsq sampling ratio
for n in 4096 65536; do
	for layout in $layouts; do
		: >"$work/a"
		: >"$work/b"
		for ((i = 0; i < runs; i++)); do
			timed run least-squares "$n" "$layout" >>"$work/a"
			timed run sampling "$n" "$layout" >>"$work/b"
		done
		a=$(median <"$work/a")
		b=$(median <"$work/b")
		printf '%-26s %8s %10s %10s %7.2f\n' "$layout" "$n" "$a" "$b" \
			"$(echo "$a $b" | awk '{ print $1 / $2 }')"
	done
done

echo
echo "largest resident size at 1048576 taps (KB)"
printf '%-26s %10s %10s %7s\n' layout lsq sampling ratio
for layout in $layouts; do
	for method in least-squares sampling; do
		/usr/bin/time -f %M -o "$work/$method" "$build/firdesign" -q -r 48000 -n 1048576 \
			--method "$method" -P "$work/x.png" -R "$work/x.csv" -T "$work/x.f64" \
			"$top/examples/$layout"
	done
	a=$(cat "$work/least-squares")
	b=$(cat "$work/sampling")
	printf '%-26s %10s %10s %7.2f\n' "$layout" "$a" "$b" "$(echo "$a $b" | awk '{ print $1 / $2 }')"
done
