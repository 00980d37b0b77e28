#!/usr/bin/env bash
# Checks that every C++ file is formatted with the repository's .clang-format (clang-format 14).
# Lists the files that differ and exits 1; with --fix formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
if [ "${1:-}" = "--fix" ]; then
    fix=true
fi

if ! command -v clang-format > /dev/null; then
    echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$version" != "14" ]; then
    echo "format: clang-format 14 is the reference, found version $version" >&2
    exit 1
fi

# The tracked files of a checkout; every file below the tree otherwise (an unpacked archive).
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
    mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o \
        -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print)
fi

differ=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
        differ+=("$f")
    fi
done

if [ "${#differ[@]}" -eq 0 ]; then
    echo "format: ${#files[@]} files match .clang-format"
    exit 0
fi
if $fix; then
    clang-format -i --style=file "${differ[@]}"
    printf 'format: formatted %s\n' "${differ[@]}"
    exit 0
fi
echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:" >&2
printf '  %s\n' "${differ[@]}" >&2
echo "format: run 'bash scripts/check-format.sh --fix' (or clang-format -i on them); first difference:" >&2
clang-format --style=file "${differ[0]}" | diff -u "${differ[0]}" - | head -n 30 >&2 || true
exit 1
