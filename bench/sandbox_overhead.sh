#!/usr/bin/env bash
# What the job sandbox costs per job: from the 202 answer to the agent's start,
# clone included, with VORNA_SANDBOX=off and with VORNA_SANDBOX=bwrap, on a
# small local repository (a path is a valid clone URL), with and without the
# repository mirrors. The agent is a script that prints when it starts (inside
# the sandbox it can write nothing the script could read but the service's
# standard output); with VORNA_EGRESS=allowlist too. Everything lives under the build directory, not /tmp: the
# sandbox has a /tmp of its own. The home holds a small ~/.claude, which the
# sandbox copies into the job's home.
#
#   bench/sandbox_overhead.sh [BUILD_DIR]     (RUNS=30 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${1:-$root/build/release}")
RUNS=${RUNS:-30}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl bubblewrap
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d -p "$build" sandbox-bench-XXXXXX)
bot_pid=
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home/.claude"
cat >"$work/bin/claude" <<'SH'
#!/bin/sh
echo "AGENT-START $(date +%s%N)"
SH
chmod +x "$work/bin/claude"
echo '{"theme":"dark"}' >"$work/home/.claude/settings.json"
echo '{"numStartups":3}' >"$work/home/.claude.json"

git init -q --bare "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
for i in $(seq 20); do echo "line $i" >"$work/seed/file$i.txt"; done
git -C "$work/seed" add -A
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=bench-secret
body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'
sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')

# run_mode LABEL SANDBOX CACHE [EGRESS]: RUNS jobs, one figure (ns) per line into $work/LABEL.
run_mode() {
  local label=$1 sandbox=$2 cache=$3 egress=${4:-} port=$((20000 + RANDOM % 20000))
  rm -rf "$work/ws" "$work/mirrors"
  mkdir -p "$work/ws"
  env PATH="$work/bin:$PATH" HOME="$work/home" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port \
    VORNA_WORKSPACE="$work/ws" VORNA_SANDBOX="$sandbox" ${cache:+VORNA_REPO_CACHE="$work/mirrors"} ${egress:+VORNA_EGRESS=$egress} \
    "$build/vorna-bot" 2>"$work/$label.log" >"$work/$label.out" &
  bot_pid=$!
  for _ in $(seq 600); do grep -q 'listening on' "$work/$label.log" && break; sleep 0.05; done
  grep -q 'listening on' "$work/$label.log" || { echo "$label: the service did not start" >&2; cat "$work/$label.log" >&2; exit 1; }
  : >"$work/$label"
  # One job first that is not counted: a cold mirror, a cold page cache.
  for run in $(seq 0 "$RUNS"); do
    local code t202 agent
    code=$(curl -s --retry 3 --retry-connrefused -o /dev/null -w '%{http_code}' -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" \
      --data-binary "$body" "http://127.0.0.1:$port/gitea-webhook")
    t202=$(date +%s%N)
    [ "$code" = 202 ] || { echo "$label run $run: answer $code" >&2; exit 1; }
    for _ in $(seq 2000); do [ "$(grep -c AGENT-START "$work/$label.out")" -gt "$run" ] && break; sleep 0.002; done
    agent=$(grep AGENT-START "$work/$label.out" | sed -n "$((run + 1))p" | cut -d' ' -f2)
    [ -n "$agent" ] || { echo "$label run $run: the agent never started" >&2; cat "$work/$label.log" >&2; exit 1; }
    [ "$run" -gt 0 ] && echo $((agent - t202)) >>"$work/$label"
    for _ in $(seq 2000); do [ "$(grep -c 'done in' "$work/$label.log")" -gt "$run" ] && break; sleep 0.002; done
  done
  kill "$bot_pid"
  wait "$bot_pid" 2>/dev/null || true
  bot_pid=
}
report() { # report LABEL
  sort -n "$work/$1" | awk -v label="$1" '{ v[NR] = $1 / 1e6 } END {
    printf "%-22s %d runs: p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", label, NR, v[int(NR * 0.5) + 1],
      v[int(NR * 0.9) + 1], v[NR] }'
}
run_mode off off ""
run_mode bwrap bwrap ""
run_mode off-mirrors off cache
run_mode bwrap-mirrors bwrap cache
# Egress on: the proxy of the job, a network namespace and the relay in every sandboxed command.
run_mode bwrap-egress bwrap "" allowlist
run_mode bwrap-mirrors-egress bwrap cache allowlist
echo "202 to the agent's start, clone included:"
for label in off bwrap off-mirrors bwrap-mirrors bwrap-egress bwrap-mirrors-egress; do report $label; done
