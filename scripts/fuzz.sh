#!/usr/bin/env bash
# Fuzzes every target for a while: builds the "fuzz" preset (clang, libFuzzer, AddressSanitizer
# and UBSan), then runs each target for SECONDS (default 60) on one core, on a copy of its seed
# corpus, so that the corpus under version control only changes when someone adds to it. Stops
# at the first finding (exit status 1) and says where its reproducer is.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]
# Environment: FUZZ_WORK (default build/fuzz-work) keeps the grown corpora and the findings.
# FUZZ_SEED fixes libFuzzer's seed and makes the run repeatable: each target starts from its
# seeds alone, read in a fixed order, so that a run (CI's) repeats the same inputs every time and
# a finding comes from a change, not from chance. FUZZ_RUNS caps the runs of each target; it then
# bounds the run instead of SECONDS, so that a slower machine still runs the same inputs.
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

# How long each target runs.
if [ -n "${FUZZ_RUNS:-}" ]; then
  bound=("-runs=$FUZZ_RUNS")
  span="$FUZZ_RUNS runs"
else
  bound=("-max_total_time=$seconds")
  span="${seconds}s"
fi

# The seeds of a target, reproducers of known faults left out (the tests replay them), in
# byte order of their names, NUL-separated.
seeds_of() {
  find "fuzz/seeds/$1" -maxdepth 1 -type f ! -name 'repro-*' -print0 | LC_ALL=C sort -z
}

for target in "${targets[@]}"; do
  findings="$work/findings/$target"
  mkdir -p "$findings"
  corpora=()
  if [ -n "${FUZZ_SEED:-}" ]; then
    # libFuzzer takes a folder's files in the order the file system lists them, which differs
    # between machines and file systems, and that order shapes every input after them. So a
    # repeatable run starts afresh from the seeds alone, each in a folder of its own, the
    # folders named in a fixed order; what it finds goes to the first, empty folder.
    run="$work/repeatable/$target"
    rm -rf "$run"
    mkdir -p "$run/found"
    corpora+=("$run/found")
    count=0
    while IFS= read -r -d '' seed; do
      count=$((count + 1))
      folder="$run/$(printf 'seed-%04d' "$count")"
      mkdir "$folder"
      cp "$seed" "$folder/"
      corpora+=("$folder")
    done < <(seeds_of "$target")
  else
    corpus="$work/corpus/$target"
    mkdir -p "$corpus"
    while IFS= read -r -d '' seed; do
      cp -n "$seed" "$corpus/"
    done < <(seeds_of "$target")
    corpora+=("$corpus")
  fi
  log="$findings/fuzz.log"
  echo "fuzz: $target for $span${FUZZ_SEED:+, seed $FUZZ_SEED}"
  status=0
  launch=()
  repeat=()
  if [ -n "${FUZZ_SEED:-}" ]; then
    # Besides the seed and the order of the corpus: no rereading of the corpus folder on a
    # timer, fixed addresses (no address space randomisation), and no mutations built from the
    # values the code compares, which hold heap addresses that still differ from run to run.
    # Such a run finds less than a free one; it is a check that repeats, not an exploration.
    launch=(setarch "$(uname -m)" --addr-no-randomize)
    repeat=("-seed=$FUZZ_SEED" -reload=0 -use_cmp=0)
  fi
  "${launch[@]}" "build/fuzz/fuzz/$target" "${repeat[@]}" "${bound[@]}" -max_len=8192 \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${corpora[@]}" >"$log" 2>&1 || status=$?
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
echo "fuzz: every target ran $span without a finding"
