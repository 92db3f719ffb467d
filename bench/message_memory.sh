#!/usr/bin/env bash
# Peak memory of building a message with a 10 MiB attachment: runs that benchmark alone under
# /usr/bin/time -v and prints the process's maximum resident size against the attachment size.
#   bench/message_memory.sh [BUILD_DIR]    (default: build/default)
set -euo pipefail
build="${1:-build/default}"
bench="$build/bench/message_bench"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT

/usr/bin/time -v -o "$report" "$bench" --benchmark_filter=BM_BuildWith10MiBAttachment
peak_kib="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")"
awk -v kib="$peak_kib" 'BEGIN {
    printf "peak resident size: %.1f MiB = %.2f x the 10 MiB attachment (whole process)\n",
           kib / 1024, kib / 10240 }'
