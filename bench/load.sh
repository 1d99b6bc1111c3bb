#!/usr/bin/env bash
# Load on the real binary over loopback with wrk: signed deliveries that are
# skipped (a 3.5 KB comment and a 20 KB pull request), deliveries that trigger
# a job (a fast fake agent and a local repository), and deliveries with a bad
# signature. Each row runs DURATION seconds at CONNS connections while IDLE
# idle keep-alive connections are held open beside them. Prints requests per
# second, requests per CPU-second of the service, p50/p99 latency, the answers
# that were not 2xx against what the row expects, and the service's RSS, peak
# RSS, open descriptors and threads before and after.
#
# RECEIVER=node or RECEIVER=go runs the same rows against the comparison
# receivers in bench/receivers (the same skip logic, no jobs: a mention is
# answered 202) instead of vorna-bot.
#
#   bench/load.sh [BUILD_DIR]   (default build/release; DURATION=30 CONNS=64 IDLE=1000 THREADS=4 RECEIVER=vorna)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
DURATION=${DURATION:-30}
CONNS=${CONNS:-64}
IDLE=${IDLE:-1000}
THREADS=${THREADS:-4}
RECEIVER=${RECEIVER:-vorna}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk openssl
if [ "$RECEIVER" = vorna ]; then
  [ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF
fi

work=$(mktemp -d)
bot_pid=
idle_pid=
cleanup() {
  if [ -n "$idle_pid" ]; then
    kill "$idle_pid" 2>/dev/null || true
  fi
  if [ -n "$bot_pid" ]; then
    kill "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fast fake agent, and a local repository to clone (a path is a valid clone URL).
mkdir -p "$work/bin" "$work/ws"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/claude"
chmod +x "$work/bin/claude"
git init -q --bare -b main "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q --allow-empty -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=load-secret
port=$((20000 + RANDOM % 20000))
# Room for the idle connections on both ends.
ulimit -n "$(ulimit -Hn)"
case $RECEIVER in
vorna)
  PATH="$work/bin:$PATH" HOME=$work VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port \
    VORNA_WORKSPACE=$work/ws "$build/vorna-bot" 2>"$work/bot.log" >/dev/null &
  ;;
node)
  echo "receiver: node $(node --version)"
  PORT=$port SECRET=$secret node "$here/receivers/receiver.js" 2>"$work/bot.log" >/dev/null &
  ;;
go)
  echo "receiver: $(go version)"
  GOCACHE=$work/gocache GO111MODULE=off go build -o "$work/receiver-go" "$here/receivers/receiver.go"
  PORT=$port SECRET=$secret "$work/receiver-go" 2>"$work/bot.log" >/dev/null &
  ;;
*)
  echo "RECEIVER is vorna, node or go" >&2
  exit 2
  ;;
esac
bot_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/bot.log" && break; sleep 0.05; done
grep -q 'listening on' "$work/bot.log" || {
  cat "$work/bot.log" >&2
  exit 1
}

usage() {
  printf 'RSS %s kB (peak %s kB), %s descriptors, %s threads' "$(awk '/VmRSS/ {print $2}' "/proc/$bot_pid/status")" \
    "$(awk '/VmHWM/ {print $2}' "/proc/$bot_pid/status")" "$(ls "/proc/$bot_pid/fd" | wc -l)" \
    "$(ls "/proc/$bot_pid/task" | wc -l)"
}
# The service's CPU time so far (user and system), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$bot_pid/stat"; }
tick=$(getconf CLK_TCK)
sign() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //'; }

# Skipped: a 3.5 KB issue comment delivery as Gitea sends it. Triggering: a
# small new issue that mentions the bot and names the local repository.
skip_body=$(cat "$here/issue_comment-3k.json")
pr_body=$(cat "$here/pull_request-20k.json")
trigger_body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'

lua() { # lua FILE EVENT BODY SIGNATURE
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = [==[$3]==]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Gitea-Event"] = "$2"
wrk.headers["X-Gitea-Signature"] = "$4"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.2f %.2f %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests, e.status,
    e.connect + e.read + e.write + e.timeout))
  io.write(string.format("ERRORS connect %d, read %d, write %d, timeout %d\n", e.connect, e.read, e.write,
    e.timeout))
end
LUA
}
lua "$work/skip.lua" issue_comment "$skip_body" "$(sign "$skip_body")"
lua "$work/pr20k.lua" pull_request "$pr_body" "$(sign "$pr_body")"
lua "$work/trigger.lua" issues "$trigger_body" "$(sign "$trigger_body")"
lua "$work/badsig.lua" issue_comment "$skip_body" "$(sign "$skip_body x")"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "service at start:      $(usage)"
own_threads=$(ls "/proc/$bot_pid/task" | wc -l)
# Idle connections, held by a process of their own (wrk must not inherit
# them): each asks once (and is answered), then stays open as a keep-alive
# connection would. The holder ends by itself at the latest when the rows would
# be long over.
(
  n=0
  for _ in $(seq "$IDLE"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
    printf 'GET /gitea-webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
    n=$((n + 1))
  done
  echo "$n" >"$work/idle.count"
  exec sleep $((3 * DURATION + 300))
) &
idle_pid=$!
for _ in $(seq 600); do [ -s "$work/idle.count" ] && break; sleep 0.1; done
sleep 1
echo "with $(cat "$work/idle.count") idle connections: $(usage)"
printf '%-8s %9s %9s %8s %8s %9s %9s %7s  %s\n' row req/s req/cpu-s p50_ms p99_ms requests non-2xx errors expected
for row in skip pr20k trigger badsig; do
  full_before=$(grep -c 'FULL' "$work/bot.log" || true)
  # Halfway through: how many connections the service is serving at once (one
  # thread each, beside its own).
  (
    sleep $((DURATION / 2))
    echo $(($(ls "/proc/$bot_pid/task" | wc -l) - own_threads)) >"$work/served.$row"
  ) &
  sampler=$!
  cpu_before=$(cpu_ticks)
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$work/$row.lua" \
    "http://127.0.0.1:$port/gitea-webhook")
  cpu=$(($(cpu_ticks) - cpu_before))
  read -r _ rps p50 p99 n non2xx errors <<<"$(grep '^RESULT' <<<"$out")"
  per_cpu=$(awk -v n="$n" -v c="$cpu" -v t="$tick" 'BEGIN { printf "%.0f", (c > 0 ? n * t / c : 0) }')
  full=$(($(grep -c 'FULL' "$work/bot.log" || true) - full_before))
  case $row in
  skip | pr20k) expect="none (all 200)" ;;
  trigger) expect="503 only with 128 jobs waiting: $full FULL lines" ;;
  badsig) expect="all ($n) 401" ;;
  esac
  [ "$RECEIVER" = vorna ] || [ "$row" != trigger ] || expect="none (all 202: no jobs here)"
  printf '%-8s %9s %9s %8s %8s %9s %9s %7s  %s\n' "$row" "$rps" "$per_cpu" "$p50" "$p99" "$n" "$non2xx" "$errors" \
    "$expect"
  wait "$sampler"
  served=$(cat "$work/served.$row")
  want=$(($(cat "$work/idle.count") + CONNS))
  [ "$RECEIVER" != vorna ] || [ "$served" -ge "$want" ] ||
    echo "         served at once: $served of $want connections; the rest waited in the listen backlog"
  [ "$errors" = 0 ] || echo "         errors: $(grep "^ERRORS" <<<"$out" | cut -d" " -f2-)"
done
echo "after the rows:        $(usage)"
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
idle_pid=
if [ "$RECEIVER" != vorna ]; then
  sleep 2
  echo "all closed, idle:      $(usage)"
  exit 0
fi
# Let the queue drain and the connection threads end.
queued=$(grep -c '\[queue\] issues' "$work/bot.log" || true)
for _ in $(seq 600); do
  ended=$(grep -c '\] done in \|\] FAILED after ' "$work/bot.log" || true)
  [ "$ended" -ge $((queued - $(grep -c 'FULL' "$work/bot.log" || true))) ] && break
  sleep 0.1
done
sleep 2
echo "all closed, idle:      $(usage)"
echo "jobs: $(grep -c '\] done in ' "$work/bot.log" || true) done, $(grep -c '\] FAILED after ' "$work/bot.log" || true) failed," \
  "$(grep -c 'FULL' "$work/bot.log" || true) dropped with the FULL line (answered 503)"
dropped=$(awk '/\[log\] [0-9]+ log lines dropped/ {n += $4} END {print n + 0}' "$work/bot.log")
echo "log: $(wc -l <"$work/bot.log") lines written, $dropped counted as dropped"
