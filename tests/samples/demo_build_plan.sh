#!/usr/bin/env bash
# What make demo builds: the targets it names must bring the three sample
# programs, the drivers they load and the telnet caller the demo runs, and
# compile no test, benchmark or fuzz target (a newcomer waits for all that
# builds).
#   demo_build_plan.sh SOURCE_DIR BUILD_DIR     (exit 77: not a Ninja build)
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "demo_build_plan: $*" >&2; exit 1; }
[ -f "$build/build.ninja" ] || { echo "demo_build_plan: $build is not a Ninja build"; exit 77; }

plan=$(make --no-print-directory -n -C "$source_dir" demo BUILD="$build" JOBS=1) || fail "make -n demo failed"
build_line=$(printf '%s\n' "$plan" | grep -E '^cmake --build ' | head -n 1)
[ -n "$build_line" ] || fail "make demo runs no build: $plan"
case "$build_line" in
  *" --target "*) ;;
  *) fail "make demo builds every target: $build_line" ;;
esac
targets=${build_line#* --target }

commands=$(cd "$build" && ninja -t commands $targets) || fail "ninja knows no target among: $targets"
for made in bin/demo_server bin/demo_client bin/demo_host bin/telnet_caller lib/liblinedrv.so lib/libnetdrv.so; do
  grep -qE -- "-o $made([.0-9]*)( |$)" <<< "$commands" || fail "make demo does not build $made"
done
# Every source compiled, as an absolute path.
sources=$(printf '%s\n' "$commands" | grep -oE -- ' -c [^ ]+' | sed 's/^ -c //' |
  while read -r s; do case "$s" in /*) echo "$s" ;; *) echo "$build/$s" ;; esac; done)
stray=$(printf '%s\n' "$sources" | grep -E "^$source_dir/(tests|bench|fuzz)/" |
  grep -vx "$source_dir/tests/support/telnet_caller.cpp")
[ -z "$stray" ] || fail "make demo compiles what the demo does not run:
$stray"
echo "demo_build_plan: make demo builds $(printf '%s\n' "$sources" | grep -c .) sources for: $targets"
