#!/usr/bin/env bash
# The demo, run as a newcomer runs it: a home and a temporary folder of its
# own, empty, and none of Corvane's variables set. It must pass, and leave
# both folders as empty as it found them: all that it makes stays in its
# run's folder, which it removes.
#   demo_in_its_folder.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$(cd "$2" && pwd)

outside=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo-outside.XXXXXX")
trap 'rm -rf "$outside"' EXIT
mkdir -p "$outside/home" "$outside/tmp"

unset_args=()
for name in $(env | sed -n 's/^\(CORVANE_[A-Za-z0-9_]*\|XDG_[A-Z_]*\)=.*/\1/p'); do unset_args+=(-u "$name"); done
env "${unset_args[@]}" HOME="$outside/home" TMPDIR="$outside/tmp" \
  bash "$source_dir/scripts/demo" "$build"
status=$?
if [ "$status" != 0 ]; then
  echo "demo_in_its_folder: the demo failed (status $status)" >&2
  exit 1
fi
left=$(find "$outside/home" "$outside/tmp" -mindepth 1 | head -n 20)
if [ -n "$left" ]; then
  echo "demo_in_its_folder: the demo left files outside its run's folder:" >&2
  echo "$left" >&2
  exit 1
fi
echo "demo_in_its_folder: nothing made outside the run's folder"
