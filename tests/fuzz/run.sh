#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a bounded time. Exits non-zero when a target reports a crash, a leak
# or a sanitizer finding; the input that caused it is left in build/fuzz/artifacts.
#
#   tests/fuzz/run.sh            60 seconds per target
#   FUZZ_SECONDS=600 tests/fuzz/run.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
targets=(fuzz_file_text fuzz_entry)

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  # A few seeds so the first minute starts from each byte-order mark and each kind of break.
  printf 'a\r\nb\nc\rd\n\re' >"$corpus/seed-breaks"
  printf '\xEF\xBB\xBF\xD0\x9F\xD1\x80\xD0\xB8\r\n\xF0\x9F\x98\x80' >"$corpus/seed-utf8"
  printf '\xFF\xFEa\x00\r\x00\n\x00\x1F\x04' >"$corpus/seed-utf16le"
  printf '\xFE\xFF\x00a\x00\n\x04\x1F\x00' >"$corpus/seed-utf16be"
  printf '[Section]\r\nKey=\xCF\xF0\xE8\xE2\xE5\xF2\r\n' >"$corpus/seed-ini"
  # The first byte picks the section name: odd, the first bracketed text; even, a length (byte / 2)
  # and that many name bytes before the file.
  printf '\x01[UpdateFiles]\r\nVelkor.exe\r\n\r\n  \r\n [x]\r\nRes\\a.dll\r\n[updatefiles]\r\nb\r\n' >"$corpus/seed-ini-brackets"
  printf '\x16UpdateFiles\xEF\xBB\xBF[UPDATEFILES]\nVelkor.exe\n\xD0\x96\n\n[Other]\nx' >"$corpus/seed-ini-named"
  printf '\x0a\xD4\xE0\xE9\xEB\xFB\xFF\xFE[\x00\x24\x04\x10\x04\x19\x04\x1B\x04\x2B\x04]\x00\n\x00a\x00' >"$corpus/seed-ini-utf16"
  # For the entry checks: two bytes of folder length, a fill byte, the entry (the path exactly at
  # its limit, parent parts, forbidden characters).
  printf '\x0f\xeb\xe6Resources\\Help\\a.chm' >"$corpus/seed-entry-at-limit"
  printf '\x00\x12CRes/..\\..\\x' >"$corpus/seed-entry-parent"
  printf '\x00\x12C\xd4\xe0\xe9\xeb:?*.txt' >"$corpus/seed-entry-forbidden"
  echo "== $target: ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"; then
    echo "== $target: FAILED (see $artifacts)" >&2
    status=1
  fi
done
exit "$status"
