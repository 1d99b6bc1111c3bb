#!/usr/bin/env bash
# Time for 8 summons on 8 items with an agent that sleeps a fixed time, for
# 1, 2 and 4 workers: from before the first POST to the last "done in" line.
# The repository is a small local one, cloned by path; the agent is a script
# that sleeps AGENT_SECONDS (whole seconds).
#
#   bench/parallel_jobs.sh [BUILD_DIR]   (AGENT_SECONDS=2 JOBS=8 WORKERS="1 2 4" ROUNDS=3 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
AGENT_SECONDS=${AGENT_SECONDS:-2}
JOBS=${JOBS:-8}
WORKERS=${WORKERS:-1 2 4}
ROUNDS=${ROUNDS:-3}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d)
bot_pid=
stop_bot() {
  if [ -n "$bot_pid" ]; then
    kill "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
  fi
  bot_pid=
}
cleanup() {
  stop_bot
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/ws"
cat >"$work/bin/claude" <<SH
#!/bin/sh
exec sleep $AGENT_SECONDS
SH
chmod +x "$work/bin/claude"

git init -q --bare "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
for i in $(seq 20); do echo "line $i" >"$work/seed/file$i.txt"; done
git -C "$work/seed" add -A
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=bench-secret
now() { date +%s%N; }

# run WORKERS: seconds from before the first POST to the last job's end.
run() {
  local workers=$1 port log=$work/bot-$1.log
  port=$((20000 + RANDOM % 20000))
  PATH="$work/bin:$PATH" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port \
    VORNA_WORKSPACE=$work/ws VORNA_WORKERS=$workers "$build/vorna-bot" 2>"$log" >/dev/null &
  bot_pid=$!
  for _ in $(seq 200); do grep -qs 'listening on' "$log" && break; sleep 0.05; done
  local start n body sig code
  start=$(now)
  for n in $(seq "$JOBS"); do
    body='{"action":"opened","issue":{"number":'$n',"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/'$n'"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'
    sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" \
      --data-binary "$body" "http://127.0.0.1:$port/gitea-webhook")
    [ "$code" = 202 ] || { echo "workers=$workers job $n: answer $code" >&2; exit 1; }
  done
  local limit=$((JOBS * AGENT_SECONDS * 20 + 200))
  for _ in $(seq "$limit"); do
    [ "$(grep -c '\] done in ' "$log")" -ge "$JOBS" ] && break
    grep -q 'FAILED after' "$log" && { cat "$log" >&2; exit 1; }
    sleep 0.05
  done
  [ "$(grep -c '\] done in ' "$log")" -ge "$JOBS" ] || { echo "workers=$workers: jobs did not end" >&2; exit 1; }
  local end
  end=$(now)
  stop_bot
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 1e9 }'
}

echo "$JOBS summons on $JOBS items, agent sleeping ${AGENT_SECONDS} s, $ROUNDS rounds"
printf '%-8s %-10s %-22s %s\n' workers ideal "seconds (each round)" median
for w in $WORKERS; do
  times=()
  for _ in $(seq "$ROUNDS"); do times+=("$(run "$w")"); done
  # shellcheck disable=SC2017 # whole rounds of agent runs: the division rounds up on purpose
  ideal=$(((JOBS + w - 1) / w * AGENT_SECONDS))
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%-8s %-10s %-22s %s\n' "$w" "${ideal}.00" "${times[*]}" "$median"
done
