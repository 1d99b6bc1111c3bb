#!/usr/bin/env bash
# The journal's promise under crashes: signed summonses are sent to the real
# binary while it is killed with SIGKILL at random moments and started again
# on the same state directory. A delivery without an answer (or answered 503)
# is sent again, byte for byte, as Gitea's Replay would. Afterwards the journal
# is read with the sqlite3 command: every delivery answered 202 (or 200 as the
# replay of one whose answer was lost) must be in it exactly once, and no agent
# may have run twice for one summons. Prints the figures; exits 1 when a
# delivery was lost or duplicated.
#
#   bench/crash_journal.sh [BUILD_DIR]   (default build/release; DELIVERIES=500 KILLS=30 MIN_MS=20 MAX_MS=400 WORKERS=2)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
DELIVERIES=${DELIVERIES:-500}
KILLS=${KILLS:-30}
MIN_MS=${MIN_MS:-20}
MAX_MS=${MAX_MS:-400}
WORKERS=${WORKERS:-2}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl openssl sqlite3
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d)
bot_pid=
sender_pid=
cleanup() {
  [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true
  if [ -n "$bot_pid" ]; then
    kill -9 "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fake agent that records which issue it was woken for and takes a moment,
# so that kills find jobs running; and a local repository to clone.
mkdir -p "$work/bin" "$work/ws"
cat >"$work/bin/claude" <<'AGENT'
#!/bin/sh
printf '%s\n' "$2" | grep -o 'on issue #[0-9]*' | head -n 1 >>"$CRASH_RUNS"
sleep 0.05
AGENT
chmod +x "$work/bin/claude"
git init -q --bare -b main "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q --allow-empty -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=crash-secret
port=$((20000 + RANDOM % 20000))
state=$work/state
starts=0
start_bot() {
  starts=$((starts + 1))
  PATH="$work/bin:$PATH" HOME=$work CRASH_RUNS=$work/runs VORNA_WEBHOOK_SECRET=$secret \
    VORNA_LISTEN=127.0.0.1:$port VORNA_WORKSPACE=$work/ws VORNA_STATE_DIR=$state VORNA_WORKERS=$WORKERS \
    "$build/vorna-bot" 2>"$work/bot-$starts.log" >/dev/null &
  bot_pid=$!
  for _ in $(seq 400); do grep -q 'listening on' "$work/bot-$starts.log" && return 0; sleep 0.02; done
  cat "$work/bot-$starts.log" >&2
  exit 1
}

body() { # the delivery of summons number $1: an issue of its own
  printf '{"action":"opened","issue":{"number":%d,"title":"crash %d","body":"@vorna crash %d","html_url":"https://git.example.test/acme/api/issues/%d"},"repository":{"full_name":"acme/api","ssh_url":"%s","default_branch":"main"},"sender":{"login":"alice"}}' \
    "$1" "$1" "$1" "$1" "$work/repo.git"
}

# One line per delivery: its number, its last answer, how many attempts.
send_all() {
  for i in $(seq "$DELIVERIES"); do
    b=$(body "$i")
    sig=$(printf '%s' "$b" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')
    status=000
    attempts=0
    while [ "$status" != 202 ] && [ "$status" != 200 ] && [ "$attempts" -lt 2000 ]; do
      attempts=$((attempts + 1))
      status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'X-Gitea-Event: issues' \
        -H "X-Gitea-Signature: $sig" --data-binary "$b" "http://127.0.0.1:$port/gitea-webhook" || true)
      [ "$status" = 202 ] || [ "$status" = 200 ] || sleep 0.01
    done
    printf '%d %s %d\n' "$i" "$status" "$attempts" >>"$work/answers"
  done
}

start_bot
started_at=$(date +%s.%N)
send_all &
sender_pid=$!
kills=0
while [ "$kills" -lt "$KILLS" ] && kill -0 "$sender_pid" 2>/dev/null; do
  sleep "$(awk -v a="$MIN_MS" -v b="$MAX_MS" -v r="$RANDOM" 'BEGIN { printf "%.3f", (a + (b - a) * r / 32767) / 1000 }')"
  kill -9 "$bot_pid"
  wait "$bot_pid" 2>/dev/null || true
  kills=$((kills + 1))
  start_bot
done
wait "$sender_pid"
sender_pid=
sent_for=$(awk -v s="$started_at" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
# Let the last service run what waits, then stop it cleanly.
for _ in $(seq 600); do
  [ "$(sqlite3 "$state/journal.sqlite3" "SELECT count(*) FROM jobs WHERE state IN ('waiting','running')")" = 0 ] && break
  sleep 0.1
done
kill -TERM "$bot_pid"
wait "$bot_pid" && stop_status=0 || stop_status=$?
bot_pid=

db=$state/journal.sqlite3
deliveries=$(wc -l <"$work/answers")
answered=$(awk '$2 == 202 || $2 == 200' "$work/answers" | wc -l)
replays=$(awk '$2 == 200' "$work/answers" | wc -l)
retried=$(awk '$3 > 1' "$work/answers" | wc -l)
lost=0
while read -r i status _; do
  [ "$status" = 202 ] || [ "$status" = 200 ] || continue
  digest=$(body "$i" | sha256sum | cut -d' ' -f1)
  n=$(sqlite3 "$db" "SELECT count(*) FROM jobs WHERE body_sha256 = '$digest'")
  [ "$n" -ge 1 ] || lost=$((lost + 1))
done <"$work/answers"
duplicated=$(sqlite3 "$db" "SELECT count(*) FROM (SELECT body_sha256 FROM jobs GROUP BY body_sha256 HAVING count(*) > 1)")
rows=$(sqlite3 "$db" "SELECT count(*) FROM jobs")
states=$(sqlite3 "$db" "SELECT group_concat(state || ' ' || n, ', ') FROM (SELECT state, count(*) AS n FROM jobs GROUP BY state ORDER BY state)")
runs=$(wc -l <"$work/runs")
ran_twice=$(sort "$work/runs" | uniq -d | wc -l)

echo "deliveries $deliveries in ${sent_for}s, kills $kills (service started $starts times), workers $WORKERS"
echo "answered 202/200: $answered ($replays answered 200 as the replay of a delivery whose answer was lost; $retried sent more than once)"
echo "journal rows $rows: $states"
echo "lost $lost, duplicated $duplicated, agent runs $runs, summonses run twice $ran_twice, last stop exit status $stop_status"
[ "$lost" = 0 ] && [ "$duplicated" = 0 ] && [ "$ran_twice" = 0 ] && [ "$answered" = "$deliveries" ] && [ "$rows" = "$deliveries" ]
