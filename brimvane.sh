#!/usr/bin/env bash
# Brimvane's set-up script.
#   ./brimvane.sh run    install what is missing, build, start the proxy
#   ./brimvane.sh build  install what is missing, build the proxy without the tests
#   ./brimvane.sh test   install what is missing, check the layers, build the tests with
#                        ASan+UBSan and with TSan, run every test in both builds
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(g++ cmake make pkg-config libsqlite3-dev liblua5.1-0-dev libbz2-dev libssl-dev
          nlohmann-json3-dev libgtest-dev openssl ca-certificates xdg-utils python3 curl bzip2)
# Only the tests need these: the report's check in a headless browser.
TEST_PACKAGES=(chromium)
JOBS=$(nproc 2>/dev/null || echo 4)

install_missing() {  # install_missing [extra packages...]
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {  # run_tests DIR: every test once; a single failure fails the run
  ctest --test-dir "$1" --output-on-failure -j "$JOBS" --timeout 300
}

case "${1:-}" in
  run)
    install_missing
    build build -DBRIMVANE_TESTS=OFF
    exec ./build/src/brimvane
    ;;
  build)
    install_missing
    build build -DBRIMVANE_TESTS=OFF
    ;;
  test)
    install_missing "${TEST_PACKAGES[@]}"
    ./tools/check-layers
    build build-test -DBRIMVANE_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-test
    build build-tsan -DBRIMVANE_SANITIZE_THREADS=ON
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
      run_tests build-tsan
    ;;
  *)
    echo "usage: $0 run|build|test" >&2
    exit 2
    ;;
esac
