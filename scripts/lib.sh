# Shared by scripts/test and scripts/run: the Debian packages the project needs and the test build.
# Source it; it defines kvx_install_packages and kvx_build (which sets build_dir), and the checks
# of the other documented builds: kvx_build_release, kvx_build_fuzz, kvx_run_tsan and kvx_run_plain.

PACKAGES=(
  build-essential
  cmake
  g++
  pkg-config
  libgtest-dev
  libgmock-dev
  googletest
  libcurl4-openssl-dev
  libexpat1-dev
  zlib1g-dev
  libssl-dev
  libmbedtls-dev
  libsnmp-dev
  clang-14
  libclang-rt-14-dev
  python3
  python3-aiosmtpd
  socat
  inetutils-telnetd
  gdb
  gdbserver
  tinyproxy
  microsocks
  snmptrapd
  iproute2
  procps
  coreutils
  gzip
  tar
  openssl
  linux-headers-amd64
  qemu-system-x86
  busybox-static
  dos2unix
  nginx
  wget
  ccache
)

kvx_install_packages() {
  missing=()
  for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$package")
    fi
  done

  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "$(basename "$0"): these Debian packages are missing and only root can install them" >&2
      return 1
    fi
    # Packages that bring a service (tinyproxy, snmptrapd) must not start it: tests run their own.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' > "$policy"
      chmod 755 "$policy"
      policy_added=1
      trap 'rm -f "$policy"' EXIT
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    trap - EXIT
    if [ -n "${policy_added:-}" ]; then rm -f "$policy"; fi
  fi
}

# Configures and builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer) into
# $source_dir/build-test; sets build_dir.
kvx_build() {
  build_dir="$source_dir/build-test"
  # Debug builds about a third faster than -O1 here and the tests run as fast under either.
  # shellcheck disable=SC2046
  cmake -S "$source_dir" -B "$build_dir" -DKVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(kvx_launcher)
  cmake --build "$build_dir" -j"$(nproc)"
}

# ccache for every tree. Paths below the source folder are hashed relative to it and the working
# directory is left out of the hash, so two checkouts of the project share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$source_dir}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
kvx_launcher() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}

# The release build without tests (programs and benchmarks; nothing is run) in
# $source_dir/build-release, so a documented build can never stop configuring or building.
kvx_build_release() {
  local dir="$source_dir/build-release"
  # shellcheck disable=SC2046
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKVX_TESTS=OFF $(kvx_launcher)
  cmake --build "$dir" -j"$(nproc)"
}

# The libFuzzer targets (clang-14) in $source_dir/build-fuzz; only they and what they link are
# built. Skipped, with a note, where clang-14 is missing.
kvx_build_fuzz() {
  if ! command -v clang++-14 >/dev/null 2>&1; then
    echo "clang++-14 not found: the fuzz targets are not built"
    return 0
  fi
  local dir="$source_dir/build-fuzz"
  # shellcheck disable=SC2046
  CC=clang-14 CXX=clang++-14 cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
    -DKVX_FUZZ=ON -DKVX_TESTS=OFF $(kvx_launcher)
  cmake --build "$dir" -j"$(nproc)" --target kvx_fuzz_all
}

# Tests that bound a program's memory, and what they need built. A sanitized build maps more
# around every large block, so they are run in a plain tree as well, where a few MB show.
KVX_PLAIN_TARGETS=(kvx_sandbox kvx_syslog_capture drm_demo drm_e2e_tests)
KVX_PLAIN_CASES='^drm_e2e_tests\.(DrmEndToEnd\.HugeValuesInAnswersAreRefusedWithoutTheMemory|DrmHostileServer[./])'

# How many tests run at once: per processor, at most 16 in all. Each end-to-end case runs a whole
# module (a dozen daemons) in namespaces of its own, and the long cases start together on a fresh
# tree; the suite's time bounds hold at 16 beside twice as many busy processes as processors, and
# a wider run on a larger machine only adds to what all of them share (the kernel's namespace
# set-up and teardown, memory). kvx_test_width [PER_PROCESSOR]
kvx_test_width() {
  local width=$((${1:-1} * $(nproc)))
  echo $((width > 16 ? 16 : width))
}

# Builds only those targets, plain (RelWithDebInfo), in $source_dir/build-plain and runs those
# tests. ctest's status.
kvx_run_plain() {
  local dir="$source_dir/build-plain"
  # shellcheck disable=SC2046
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(kvx_launcher)
  cmake --build "$dir" -j"$(nproc)" --target "${KVX_PLAIN_TARGETS[@]}"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$(kvx_test_width)" --timeout 600 -R "$KVX_PLAIN_CASES")
}

# Test programs whose code runs threads, and the cases of theirs that a ThreadSanitizer build
# runs (a ctest regular expression over <program>.<Suite>.<Case>).
KVX_TSAN_TARGETS=(tuples_tests drm_tests common_tests vitald vitald_tests vitald_daemon_tests
  vitald_stress_tests mcu_unit_tests)
KVX_TSAN_CASES='^(tuples_tests\.TupleStress\.|drm_tests\.(Queue|FullQueue)\.|common_tests\.Queues\.IdLookUp|vitald(_daemon|_stress)?_tests\.|mcu_unit_tests\.)'

# Builds the threaded test programs with ThreadSanitizer in $source_dir/build-tsan and runs their
# threaded cases. ctest's status.
kvx_run_tsan() {
  local dir="$source_dir/build-tsan"
  local targets=(kvx_sandbox kvx_syslog_capture)
  # shellcheck disable=SC2046
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKVX_TSAN=ON $(kvx_launcher)
  # The list is read whole first: grep -q stopping early would break make's pipe, and under
  # pipefail a target it found would count as missing.
  local known
  known=$(cmake --build "$dir" --target help)
  for target in "${KVX_TSAN_TARGETS[@]}"; do
    if grep -q "^\.\.\. $target\$" <<<"$known"; then
      targets+=("$target")
    fi
  done
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure --no-tests=error -j"$(kvx_test_width)" --timeout 600 -R "$KVX_TSAN_CASES")
}
