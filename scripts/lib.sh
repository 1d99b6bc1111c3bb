# Shared by the start and test commands: install what is missing, configure, build.
# Sourced, not run.

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config git libboost1.81-dev libboost-json1.81-dev
  libre2-dev libicu-dev libssl-dev prometheus-cpp-dev libsystemd-dev libcurl4-openssl-dev libsqlite3-dev
  libseccomp-dev libyaml-cpp-dev libpq-dev)

# The package's build: Release, no tests, Debian's hardening flags.
PACKAGE_CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF -DVORNA_DEBIAN_BUILDFLAGS=ON)

# What the tests need beyond the build: sshd and git for the end-to-end tests,
# clang and its runtime for the fuzz targets, wrk and Google Benchmark for bench/,
# chromium for the status page in a real browser, systemd for checking the unit,
# prometheus for promtool's check of a scrape, lintian and devscripts
# (hardening-check) for the package, bubblewrap for the job sandbox, nodejs
# (and npm, below) for the real agent CLI, debootstrap and systemd-container
# (systemd-nspawn) for the package booted in a Debian 12 of its own, postgresql
# for the shared journal's tests (they start a cluster of their own; Debian's
# own one is not used).
TEST_PACKAGES=(libgtest-dev openssh-server openssh-client clang libclang-rt-14-dev libbenchmark-dev wrk
  dpkg-dev file chromium systemd prometheus lintian devscripts bubblewrap nodejs debootstrap systemd-container
  postgresql)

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

# build_deb: the Release build packed with cpack into build/package/deb;
# prints the path of the one .deb.
build_deb() {
  # Configured every time, so that a build directory made before keeps no other flags.
  cmake -S "$root_dir" -B "$root_dir/build/package" -G Ninja "${PACKAGE_CMAKE_ARGS[@]}" >&2 || {
    echo "cmake failed" >&2
    return 1
  }
  build "$root_dir/build/package"
  local out=$root_dir/build/package/deb debs
  rm -rf "$out"
  (cd "$root_dir/build/package" && cpack -G DEB -B "$out") >&2 || {
    echo "cpack failed" >&2
    return 1
  }
  debs=("$out"/vorna-bot_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one .deb in $out" >&2
    return 1
  fi
  printf '%s\n' "${debs[0]}"
}

# The real agent CLI for the sandbox's end-to-end tests and the boot test,
# pinned, and cached where the user nobody can reach it (outside_tmp_dir) so
# that a rerun does not ask npm again. npm comes with Debian's nodejs through the npm package
# (nodesource's nodejs brings its own).
agent_cli_version=2.1.358
agent_cli_dir() { echo "$(outside_tmp_dir)/agent-cli"; }
ensure_agent_cli() {
  local dir
  dir=$(agent_cli_dir)
  if [ "$(cat "$dir/version" 2>/dev/null)" != "$agent_cli_version" ] || [ ! -x "$dir/node_modules/.bin/claude" ]; then
    command -v npm >/dev/null || ensure_packages npm
    printf '\n=== %s\n' "install the agent CLI @anthropic-ai/claude-code@$agent_cli_version" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --no-save "@anthropic-ai/claude-code@$agent_cli_version" >&2 || {
      echo "npm install of the agent CLI failed" >&2
      exit 1
    }
    echo "$agent_cli_version" >"$dir/version"
  fi
}
