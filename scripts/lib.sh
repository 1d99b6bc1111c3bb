# Shared by the start and test commands: install what is missing, configure, build.
# Sourced, not run.

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config git libboost1.81-dev libboost-json1.81-dev
  libre2-dev libicu-dev libssl-dev prometheus-cpp-dev libsystemd-dev libcurl4-openssl-dev libsqlite3-dev
  libseccomp-dev libyaml-cpp-dev)

# The package's build: Release, no tests, Debian's hardening flags.
PACKAGE_CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF -DVORNA_DEBIAN_BUILDFLAGS=ON)

# What the tests need beyond the build: sshd and git for the end-to-end tests,
# clang and its runtime for the fuzz targets, wrk and Google Benchmark for bench/,
# chromium for the status page in a real browser, systemd for checking the unit,
# prometheus for promtool's check of a scrape, lintian and devscripts
# (hardening-check) for the package, bubblewrap for the job sandbox, nodejs
# (and npm, below) for the real agent CLI.
TEST_PACKAGES=(libgtest-dev openssh-server openssh-client clang libclang-rt-14-dev libbenchmark-dev wrk
  dpkg-dev file chromium systemd prometheus lintian devscripts bubblewrap nodejs)

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Where the tests keep what a job's sandbox and the user nobody must see (the
# agent CLI, their scratch space): in the build tree when others may enter
# it, else under /var/tmp. A sandboxed command has a /tmp of its own, so a
# clone under /tmp does not qualify, nor one under a home only its owner may
# enter (root's, say). tests/e2e/CMakeLists.txt makes the same choice.
others_may_enter() {
  local d=$1
  case "$d/" in /tmp/*) return 1 ;; esac
  while [ "$d" != / ] && [ -n "$d" ]; do
    case "$(stat -c %A "$d" 2>/dev/null)" in *x | *t) ;; *) return 1 ;; esac
    d=$(dirname "$d")
  done
}
outside_tmp_dir() {
  if others_may_enter "$root_dir"; then
    echo "$root_dir/build"
  else
    echo "/var/tmp/vorna-test-$(printf %s "$root_dir" | sha1sum | cut -c1-12)"
  fi
}

# ensure_packages PKG...: installs the missing ones with apt-get when root,
# otherwise prints the exact line to run and stops.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 && apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || {
      echo "apt-get install failed" >&2
      exit 1
    }
  else
    echo "missing Debian packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# build DIR [CMAKE ARGS...]: configures (once) and builds into DIR.
build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root_dir" -B "$dir" -G Ninja "$@" >&2 || exit 1
  fi
  cmake --build "$dir" >&2 || exit 1
}
