# Shared by scripts/test and scripts/run: the Debian packages the project needs and the test build.
# Source it; it defines kvx_install_packages and kvx_build (which sets build_dir).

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
  wget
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
  cmake -S "$source_dir" -B "$build_dir" -DKVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build "$build_dir" -j"$(nproc)"
}
