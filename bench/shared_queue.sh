#!/usr/bin/env bash
# Several instances on one PostgreSQL journal (VORNA_JOURNAL_URL): the time
# for JOBS summonses on as many items with an agent that sleeps AGENT_SECONDS,
# with 1 instance of 4 workers and with 3 instances of 4 workers (summonses
# sent to the instances in turn, each retried on 503 as Gitea would); then
# the intake's accept latency (curl's time to the 202) with the PostgreSQL
# journal against the SQLite one. It starts a PostgreSQL cluster of its own
# (initdb into a scratch directory, a Unix socket, no TCP port).
#
#   bench/shared_queue.sh [BUILD_DIR]   (JOBS=200 AGENT_SECONDS=1 ACCEPTS=100 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
JOBS=${JOBS:-200}
AGENT_SECONDS=${AGENT_SECONDS:-1}
ACCEPTS=${ACCEPTS:-100}
pgbin=/usr/lib/postgresql/15/bin

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl postgresql
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d /var/tmp/vorna-shared-XXXXXX)
chmod 755 "$work"
as_pg=()
[ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)
pids=()
stop_bots() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_bots
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pg" "$work/bin"
[ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
"${as_pg[@]}" "$pgbin/initdb" --no-sync -A trust -U vorna -D "$work/pg/data" >/dev/null
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-k $work/pg -c listen_addresses= -c max_connections=200" start >/dev/null
# newdb: a fresh database; its URI. Called in a subshell, so named at random.
newdb() {
  local name=b$RANDOM$RANDOM
  psql -X -q "postgresql:///postgres?host=$work/pg&user=vorna" -c "CREATE DATABASE $name"
  echo "postgresql:///$name?host=$work/pg&user=vorna"
}

cat >"$work/bin/claude" <<'SH'
#!/bin/sh
exec sleep "$BENCH_AGENT_SECONDS"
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
ports=()

# start N ENV...: N instances with 4 workers each and the given journal settings.
start() {
  local n=$1 i port log
  shift
  ports=()
  for i in $(seq "$n"); do
    port=$((20000 + RANDOM % 20000))
    log=$work/bot-$i.log
    env PATH="$work/bin:$PATH" BENCH_AGENT_SECONDS="$AGENT_SECONDS" VORNA_WEBHOOK_SECRET=$secret \
      VORNA_LISTEN=127.0.0.1:$port VORNA_WORKSPACE="$work/ws-$i" VORNA_WORKERS=4 "$@" \
      "$build/vorna-bot" 2>"$log" >/dev/null &
    pids+=($!)
    ports+=("$port")
    for _ in $(seq 200); do grep -qs 'listening on' "$log" && break; sleep 0.05; done
  done
}

# post PORT N: one summons on item N; prints the answer's code and curl's total time.
post() {
  local body sig
  body='{"action":"opened","issue":{"number":'$2',"body":"@vorna please look '$RANDOM$RANDOM'","html_url":"https://git.example.test/acme/api/issues/'$2'"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'
  sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" \
    --data-binary "$body" "http://127.0.0.1:$1/gitea-webhook"
}

# throughput N: seconds from before the first POST to the last job's end.
throughput() {
  local n=$1 url start k code done
  url=$(newdb)
  start "$n" VORNA_JOURNAL_URL="$url"
  start=$(now)
  for k in $(seq "$JOBS"); do
    until code=$(post "${ports[$((k % n))]}" "$k" | cut -d' ' -f1) && [ "$code" = 202 ]; do sleep 0.05; done
  done
  for _ in $(seq $((JOBS * AGENT_SECONDS * 20 + 600))); do
    done=$(psql -X -At "$url" -c "SELECT count(*) FROM vorna_jobs WHERE state <> 'waiting' AND state <> 'running'")
    [ "$done" -ge "$JOBS" ] && break
    sleep 0.05
  done
  awk -v s="$start" -v e="$(now)" -v j="$JOBS" 'BEGIN { t = (e - s) / 1e9; printf "%.2f s, %.2f jobs/s\n", t, j / t }'
  psql -X -At "$url" -c "SELECT 'jobs per instance: ' || string_agg(c::text, ' ') FROM (SELECT count(*) c FROM vorna_jobs GROUP BY instance ORDER BY 1) x"
  stop_bots
}

# accepts ENV...: p50 and p99 of curl's time to the 202, in ms, ACCEPTS summonses on as many items.
accepts() {
  start 1 "$@"
  local k
  for k in $(seq "$ACCEPTS"); do post "${ports[0]}" "$k"; done | awk '$1 == 202 { print $2 * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d accepted, p50 %.2f ms, p99 %.2f ms\n", NR, v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1] }'
  stop_bots
}

echo "$JOBS summonses on $JOBS items, agent sleeping ${AGENT_SECONDS} s"
printf '1 instance x 4 workers:   '
throughput 1
printf '3 instances x 4 workers:  '
throughput 3
echo "accept latency, $ACCEPTS summonses (agent sleeping ${AGENT_SECONDS} s)"
printf 'SQLite journal:     '
mkdir -p "$work/state"
accepts VORNA_STATE_DIR="$work/state"
printf 'PostgreSQL journal: '
accepts VORNA_JOURNAL_URL="$(newdb)"
