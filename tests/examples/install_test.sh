#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds every example from the
# installed sources with the installed headers and pkg-config alone (and
# link_server once more through find_package(Corvane)), then runs
# examples_test against those programs with a bare environment: the
# installed libraries must load from the prefix, with no LD_LIBRARY_PATH and
# no run path into the build folder.
#   install_test.sh BUILD_DIR EXAMPLES_TEST [SANITIZERS]
set -euo pipefail
build=$(cd "$1" && pwd)
examples_test=$2
sanitize=${3:-}
flags=()
if [ -n "$sanitize" ]; then flags=(-fsanitize="$sanitize" -fno-omit-frame-pointer); fi

work=$(mktemp -d /tmp/corvane-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/stage
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

corvlib=$(find "$prefix" -name 'libcorvlib.so' | head -n1)
[ -n "$corvlib" ] || fail "no libcorvlib.so under $prefix"
libdir=$(dirname "$corvlib")
for lib in corvlib linedrv netdrv corvane_platform; do
  for file in "$libdir/lib$lib.so" "$libdir/lib$lib.so.1"; do
    [ -e "$file" ] || fail "$file is missing"
  done
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so has soname '$soname'"
  runpath=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || fail "lib$lib.so has run path '$runpath'"
done
for header in corvlib.h linedrv.h linedrv_telnet.h netdrv.h; do
  [ -f "$prefix/include/corvane/$header" ] || fail "include/corvane/$header is missing"
done
# The sample programs, when this build has them, all three.
for program in demo_server demo_client demo_host; do
  if [ -x "$build/bin/$program" ] && [ ! -x "$prefix/bin/$program" ]; then
    fail "bin/$program is not installed"
  fi
done
for program in "$prefix"/bin/*; do
  runpath=$(readelf -d "$program" | sed -n 's/.*(R.*PATH).*\[\(.*\)\]/\1/p')
  case "$runpath" in
    '$ORIGIN/'*) ;;
    *) fail "$program has run path '$runpath'" ;;
  esac
done

# Build each example as a newcomer would: the installed sources, pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
sources=$(find "$prefix" -type d -path '*/doc/corvane/examples')
[ -d "$sources" ] || fail "the examples' sources are not installed"
mkdir -p "$work/bin" "$work/bin-cmake"
for example in telnet_host:corvane-linedrv serial_line:corvane-linedrv zmodem_send:corvane-linedrv \
               link_server:corvane-corvlib link_client:corvane-corvlib; do
  name=${example%%:*}
  package=${example#*:}
  # shellcheck disable=SC2046
  cc "${flags[@]}" "$sources/$name.c" $(pkg-config --cflags --libs "$package") -o "$work/bin/$name" ||
    fail "$name does not build with pkg-config $package"
done

# find_package(Corvane) from a project of its own.
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(Corvane 1 REQUIRED)
add_executable(link_server "$sources/link_server.c")
target_link_libraries(link_server PRIVATE Corvane::corvlib)
EOF
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" > "$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "find_package(Corvane) failed"; }
cmake --build "$work/consumer/build" >> "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the find_package build failed"; }
cp "$work/consumer/build/link_server" "$work/bin-cmake/"
cp "$work/bin/link_client" "$work/bin-cmake/"

# The programs run with nothing but what examples_test gives them.
env -i PATH=/usr/bin:/bin CORVANE_EXAMPLES_DIR="$work/bin" CORVANE_EXPECTED_LIBDIR="$libdir" \
  "$examples_test" --gtest_brief=1
env -i PATH=/usr/bin:/bin CORVANE_EXAMPLES_DIR="$work/bin-cmake" CORVANE_EXPECTED_LIBDIR="$libdir" \
  "$examples_test" --gtest_brief=1 --gtest_filter='*Link*'
# The installed demo_host finds the installed line driver on its own (else
# it says "Cannot load or locate LINEDRV.DLL" and fails) and opens its
# telnet node; its script ends it.
if [ -x "$prefix/bin/demo_host" ]; then
  mkdir -p "$work/host/home" "$work/host/tmp" "$work/host/files" "$work/host/uploads"
  printf 'sleep 500\nquit\n' > "$work/host/quit.script"
  host_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -i PATH=/usr/bin:/bin HOME="$work/host/home" TMPDIR="$work/host/tmp" QT_QPA_PLATFORM=offscreen \
    CORVANE_ROOT="$work/host/drives" "$prefix/bin/demo_host" --script "$work/host/quit.script" --timeout 30 \
    --nodes 1 --port "$host_port" --files "$work/host/files" --uploads "$work/host/uploads" \
    > "$work/host.log" 2>&1 || { cat "$work/host.log"; fail "the installed demo_host did not run"; }
fi
echo "install_test: the installed package builds and runs every example"
