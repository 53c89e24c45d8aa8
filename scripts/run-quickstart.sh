#!/usr/bin/env bash
# The first run on a fresh machine: installs what the library, the simulator
# and the quickstart need (scripts/install-deps.sh library simulator), builds
# only those, and runs the quickstart example against one simulated
# instrument with serial 10000001. Then it names the next steps, each one
# command:
#
#   run-quickstart.sh tool [ARGS...]  kq6082 ARGS (default --help) under the simulator
#   run-quickstart.sh python          examples/quickstart.py with the Python package
#   run-quickstart.sh server          kq6082-scpid serving the simulated instrument
#   run-quickstart.sh docs            the API reference (Doxygen)
#
# Each step installs its part's packages when they are missing, turns that
# part on in the build and builds only its targets. A build directory that
# is configured already keeps its other settings (after run-tests.sh it
# builds everything); a new one starts with every other part off.
# BUILD_DIR chooses the build directory (default: build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$top/build}
step=${1:-quickstart}
[ $# -eq 0 ] || shift

# Paths as a user types them from the top of the tree.
shown() { case $1 in "$top"/*) echo "${1#"$top"/}" ;; *) echo "$1" ;; esac; }

configure() {
  local first_time=()
  [ -f "$build_dir/CMakeCache.txt" ] ||
    first_time=(-DKQ6082_BUILD_SIM=ON -DKQ6082_BUILD_EXAMPLES=ON -DKQ6082_BUILD_TESTS=OFF
      -DKQ6082_BUILD_CLI=OFF -DKQ6082_BUILD_SERVER=OFF -DKQ6082_BUILD_BENCHMARKS=OFF
      -DKQ6082_BUILD_FUZZERS=OFF)
  cmake -S "$top" -B "$build_dir" "${first_time[@]}" "$@" >/dev/null
}
build() { cmake --build "$build_dir" -j "$(nproc)" --target "$@" >/dev/null; }
simulator() { "$build_dir/sim/kq6082-sim" --serial 10000001 -- "$@"; }
# What a step will install first: its group's packages not installed yet.
needs() {
  local package missing=()
  for package in $("$top/scripts/install-deps.sh" --list "$1" | cut -d: -f2); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then echo "installs nothing more"; else echo "installs ${missing[*]} first"; fi
}

case $step in
  quickstart)
    "$top/scripts/install-deps.sh" library simulator
    configure
    build quickstart kq6082-sim
    simulator "$build_dir/examples/quickstart"
    b=$(shown "$build_dir")
    run="bash scripts/run-quickstart.sh"
    [ -z "${BUILD_DIR:-}" ] || run="BUILD_DIR=$b $run"
    cat <<EOF

Next, each one command from $(shown "$top"); each builds only what it runs:
  $run tool     # kq6082 --help under the simulator; $(needs tool)
  $run python   # the Python package: examples/quickstart.py; $(needs python)
  $run server   # the SCPI server kq6082-scpid on 127.0.0.1:5025; $(needs server)
  $run docs     # the API reference in $b/docs/html; $(needs documentation)
Then: README.md (using the library, the tool and the simulator),
docs/architecture.md (how the parts fit), CONTRIBUTING.md, and
bash scripts/run-tests.sh (everything, with the whole test suite).
EOF
    ;;
  tool)
    "$top/scripts/install-deps.sh" library simulator tool
    configure -DKQ6082_BUILD_SIM=ON -DKQ6082_BUILD_CLI=ON
    build kq6082_tool kq6082-sim
    [ $# -gt 0 ] || set -- --help
    echo "+ $(shown "$build_dir")/sim/kq6082-sim --serial 10000001 -- $(shown "$build_dir")/cli/kq6082 $*"
    simulator "$build_dir/cli/kq6082" "$@"
    ;;
  python)
    "$top/scripts/install-deps.sh" library simulator python
    configure -DKQ6082_BUILD_SIM=ON
    build kq6082 kq6082-sim
    library=libkq6082.so.1
    echo "+ PYTHONPATH=python KQ6082_LIBRARY=$(shown "$build_dir")/src/$library" \
      "$(shown "$build_dir")/sim/kq6082-sim --serial 10000001 -- python3 examples/quickstart.py"
    PYTHONPATH=$top/python PYTHONDONTWRITEBYTECODE=1 KQ6082_LIBRARY=$build_dir/src/$library \
      simulator /usr/bin/python3 "$top/examples/quickstart.py"
    ;;
  server)
    "$top/scripts/install-deps.sh" library simulator server
    configure -DKQ6082_BUILD_SIM=ON -DKQ6082_BUILD_SERVER=ON
    build kq6082-scpid kq6082-sim
    cat <<EOF
+ $(shown "$build_dir")/sim/kq6082-sim --serial 10000001 -- $(shown "$build_dir")/server/kq6082-scpid --verbose $*
From another terminal, ask the instrument who it is:
  exec 3<>/dev/tcp/127.0.0.1/5025; echo '*IDN?' >&3; head -n 1 <&3; exec 3<&-
Ctrl-C stops the server.
EOF
    simulator "$build_dir/server/kq6082-scpid" --verbose "$@"
    ;;
  docs)
    "$top/scripts/install-deps.sh" library documentation
    configure
    build docs
    echo "The API reference: $(shown "$build_dir")/docs/html/index.html"
    echo "How the parts fit: docs/architecture.md; how to change them: CONTRIBUTING.md"
    ;;
  *)
    echo "usage: $0 [tool [ARGS...] | python | server | docs]" >&2
    exit 2
    ;;
esac
