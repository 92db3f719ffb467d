#!/usr/bin/env bash
# Fuzzes every target for a while: builds the "fuzz" preset (clang, libFuzzer, AddressSanitizer
# and UBSan), then runs each target for SECONDS (default 60) on one core, on a copy of its seed
# corpus, so that the corpus under version control only changes when someone adds to it. Stops
# at the first finding and says where its reproducer is.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]
# Environment: FUZZ_WORK (default build/fuzz-work) keeps the grown corpora and the findings;
# FUZZ_SEED and FUZZ_RUNS fix libFuzzer's seed and cap its runs, so that a run (CI's) repeats the
# same inputs every time: a finding then comes from a change, not from chance.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_smtp_session fuzz_codecs fuzz_charset fuzz_compose fuzz_inifile fuzz_addresses)
fi
work="${FUZZ_WORK:-$PWD/build/fuzz-work}"

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  findings="$work/findings/$target"
  mkdir -p "$corpus" "$findings"
  # Reproducers of known faults stay out of the corpus: they are replayed by the tests.
  find "fuzz/seeds/$target" -maxdepth 1 -type f ! -name 'repro-*' -exec cp -n {} "$corpus/" \;
  log="$findings/fuzz.log"
  echo "fuzz: $target for ${seconds}s"
  status=0
  repeat=()
  [ -z "${FUZZ_SEED:-}" ] || repeat+=("-seed=$FUZZ_SEED")
  [ -z "${FUZZ_RUNS:-}" ] || repeat+=("-runs=$FUZZ_RUNS")
  "build/fuzz/fuzz/$target" "${repeat[@]}" -max_total_time="$seconds" -max_len=8192 \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" \
    | sed "s/^/  /" || true
  if [ "$status" -ne 0 ]; then
    reproducer="$(grep -oE "Test unit written to [^ ]+" "$log" | tail -1 | sed 's/Test unit written to //')"
    echo "fuzz: $target found a fault (exit $status); log: $log"
    grep -E 'fuzz invariant broken|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' \
      "$log" | head -3 | sed "s/^/  /" || true
    echo "fuzz: reproducer: ${reproducer:-none written, see the log}"
    echo "fuzz: replay it with build/default/fuzz/$target ${reproducer:-FILE}"
    exit 1
  fi
done
echo "fuzz: every target ran ${seconds}s without a finding"
