#!/usr/bin/env bash
# Fails when a tracked C++ source or header does not follow .clang-format, and names each such file.
# With file arguments, checks those files only. To fix a file: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
else
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
fi

bad=()
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done

if ((${#bad[@]})); then
  printf '%s\n' "${bad[@]}" | sed 's/^/not formatted: /' >&2
  echo "check-format: ${#bad[@]} of ${#files[@]} files do not follow .clang-format ($(clang-format --version))" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} checked files follow .clang-format"
