# Shared by the start and test commands: install what is missing, configure, build.
# Sourced, not run.

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config git libboost1.81-dev libboost-json1.81-dev
  libre2-dev libicu-dev libssl-dev prometheus-cpp-dev libsystemd-dev libcurl4-openssl-dev libsqlite3-dev)

# What the tests need beyond the build: sshd and git for the end-to-end tests,
# clang and its runtime for the fuzz targets, wrk and Google Benchmark for bench/,
# chromium for the status page in a real browser, systemd for checking the unit,
# nodejs (and npm, see ensure_agent_cli) for the real agent CLI.
TEST_PACKAGES=(libgtest-dev openssh-server openssh-client clang libclang-rt-14-dev libbenchmark-dev wrk
  dpkg-dev file chromium systemd nodejs)

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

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

# ensure_agent_cli: the npm package of the agent CLI under build/agent-cli, for
# the tests that run the real CLI against a stand-in model API (once; major
# version 2, whose stream-json records the service reads).
ensure_agent_cli() {
  local dir=$root_dir/build/agent-cli
  [ -x "$dir/node_modules/.bin/claude" ] && return 0
  # Debian's nodejs comes without npm; a nodejs from elsewhere (NodeSource) brings
  # its own, with which Debian's npm package conflicts.
  command -v npm >/dev/null || ensure_packages npm
  mkdir -p "$dir"
  echo "installing the agent CLI (npm @anthropic-ai/claude-code@2) into $dir" >&2
  (cd "$dir" && npm install --no-audit --no-fund --prefix . '@anthropic-ai/claude-code@2' >&2) || {
    echo "npm install @anthropic-ai/claude-code failed" >&2
    exit 1
  }
  # The tests run it as nobody.
  chmod -R a+rX "$dir"
}
