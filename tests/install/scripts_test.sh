#!/usr/bin/env bash
# scripts/run and scripts/test on a machine that lacks what they need: each
# names what is missing and how to get it, and stops with status 1 before
# trying anything. Usage: scripts_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korven-scripts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A copy of the scripts with sources and no build, and a PATH of the basic
# tools alone: no cmake, no compiler, no dpkg.
mkdir -p "$scratch/root/scripts" "$scratch/root/src" "$scratch/bin"
cp "$source_dir/scripts/run" "$source_dir/scripts/test" "$scratch/root/scripts/"
touch "$scratch/root/CMakeLists.txt"
for tool in bash dirname find mktemp cp awk sort head printf id cat; do
    path=$(command -v "$tool") && ln -s "$path" "$scratch/bin/$tool"
done

output=$(PATH="$scratch/bin" "$scratch/root/scripts/run" 2>&1)
status=$?
[[ $status == 1 ]] || fail "scripts/run without cmake ended with $status"
grep -qF "CMake (3.25 or newer) is needed" <<<"$output" || fail "scripts/run does not name CMake: $output"
grep -qF "sudo apt-get install cmake" <<<"$output" || fail "scripts/run does not say how to get CMake: $output"

# A CMake that is too old.
printf '#!/bin/sh\necho "cmake version 3.22.1"\n' > "$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"
ln -s "$(command -v g++ || command -v c++ || command -v clang++)" "$scratch/bin/c++"
ln -s "$(command -v make)" "$scratch/bin/make"
output=$(PATH="$scratch/bin" "$scratch/root/scripts/run" 2>&1)
status=$?
[[ $status == 1 ]] || fail "scripts/run with CMake 3.22 ended with $status"
grep -qF "CMake 3.22.1 is too old; korven needs 3.25 or newer" <<<"$output" || fail "scripts/run: $output"

output=$(PATH="$scratch/bin" "$scratch/root/scripts/test" 2>&1)
status=$?
[[ $status == 1 ]] || fail "scripts/test without dpkg ended with $status"
grep -qF "The tests need: CMake 3.25+" <<<"$output" || fail "scripts/test does not list what the tests need: $output"

((failures == 0)) && echo "scripts: ok"
exit $((failures > 0))
