#!/usr/bin/env bash
# Load on the real binary over loopback with wrk: signed skip deliveries,
# triggering deliveries (a fast fake agent), bad signatures; each row for
# DURATION seconds at CONNS connections, with IDLE idle connections held open
# beside them. Prints requests per second, p50/p99 latency, the answers that
# were not 2xx against what the row expects, and the service's RSS and open
# descriptors before and after.
#
#   bench/load.sh [BUILD_DIR]       (DURATION=30 CONNS=64 IDLE=1000 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
DURATION=${DURATION:-30}
CONNS=${CONNS:-64}
IDLE=${IDLE:-1000}
THREADS=${THREADS:-4}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d)
bot_pid=
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A fast fake agent, and a local repository to clone (a path is a valid clone URL).
mkdir -p "$work/bin" "$work/ws"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/claude"
chmod +x "$work/bin/claude"
git init -q --bare "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q --allow-empty -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=load-secret
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])' 2>/dev/null || echo 18020)
ulimit -n 65536 2>/dev/null || true
PATH="$work/bin:$PATH" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port VORNA_WORKSPACE=$work/ws \
  "$build/vorna-bot" 2>"$work/bot.log" >/dev/null &
bot_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/bot.log" && break; sleep 0.05; done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$bot_pid/status"; }
fds() { ls "/proc/$bot_pid/fd" | wc -l; }

sign() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //'; }
skip_body='{"action":"opened","issue":{"number":7,"body":"nothing to see here","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'"},"sender":{"login":"alice"}}'
trigger_body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'

lua() { # lua FILE BODY SIGNATURE
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = [==[$2]==]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Gitea-Event"] = "issues"
wrk.headers["X-Gitea-Signature"] = "$3"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.0f %.2f %.2f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests,
    summary.errors.status))
end
LUA
}
lua "$work/skip.lua" "$skip_body" "$(sign "$skip_body")"
lua "$work/trigger.lua" "$trigger_body" "$(sign "$trigger_body")"
lua "$work/badsig.lua" "$skip_body" "$(printf '%064d' 0)"

# Idle connections on the side, held by this shell.
idle_fds=()
for _ in $(seq "$IDLE"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" && idle_fds+=("$fd")
done

echo "service before: RSS $(rss), open descriptors $(fds) (with ${#idle_fds[@]} idle connections)"
printf '%-10s %10s %10s %10s %10s %12s  %s\n' row req/s p50_ms p99_ms requests non-2xx expected
for row in skip trigger badsig; do
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -s "$work/$row.lua" "http://127.0.0.1:$port/gitea-webhook")
  read -r _ rps p50 p99 n non2xx <<<"$(grep '^RESULT' <<<"$out")"
  case $row in
  skip) expect="0 (all 200)" ;;
  trigger) expect="503 only when 128 jobs wait" ;;
  badsig) expect="all ($n, 401)" ;;
  esac
  printf '%-10s %10s %10s %10s %10s %12s  %s\n' "$row" "$rps" "$p50" "$p99" "$n" "$non2xx" "$expect"
done
for fd in "${idle_fds[@]}"; do exec {fd}>&-; done
sleep 1
echo "service after:  RSS $(rss), open descriptors $(fds) (idle connections closed)"
echo "jobs: $(grep -c 'done in' "$work/bot.log") done, $(grep -c 'FAILED' "$work/bot.log") failed, $(grep -c 'FULL' "$work/bot.log") dropped with the FULL line"
