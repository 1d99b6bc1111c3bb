#!/usr/bin/env bash
# What clients without the secret can do to the service, on loopback: the time
# it takes to answer a signed delivery while N silent, N idle keep-alive and N
# slow clients are held open (from other loopback addresses, 500 each), and
# the service's memory while BODIES unsigned bodies of MIB MiB are sent slowly
# at once, twice (its peak, and what is left once they are closed). Run by hand.
#
#   bench/exhaustion.sh                    COUNTS="1000 2000 5000" BODIES=200 MIB=20 RATE=1024 (KiB/s each)
#   BIN=/other/build/vorna-bot bench/exhaustion.sh   the same against another build, such as an older commit
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build/bench
COUNTS=${COUNTS:-1000 2000 5000}
BODIES=${BODIES:-200}
MIB=${MIB:-20}
RATE=${RATE:-1024}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev
build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_BENCH=ON -DVORNA_BUILD_TESTS=OFF
bin=${BIN:-$build/vorna-bot}
client=$build/bench/exhaust_client

work=$(mktemp -d)
bot_pid=
stop_bot() {
  if [ -n "$bot_pid" ]; then
    kill "$bot_pid" 2>/dev/null || true
    wait "$bot_pid" 2>/dev/null || true
  fi
  bot_pid=
}
trap 'stop_bot; rm -rf "$work"' EXIT

secret=exhaustion-secret
# Room for every client on this side; the service raises its own soft limit
# (an older build runs with this one).
ulimit -n "$(ulimit -Hn)"
start_bot() {
  port=$((20000 + RANDOM % 20000))
  HOME=$work VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port VORNA_WORKSPACE=$work \
    "$bin" 2>"$work/bot.log" >/dev/null &
  bot_pid=$!
  for _ in $(seq 200); do grep -q 'listening on' "$work/bot.log" && break; sleep 0.05; done
  grep -q 'listening on' "$work/bot.log" || {
    cat "$work/bot.log" >&2
    exit 1
  }
}
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bot_pid/status"; }
usage() {
  printf 'RSS %s MiB, %s descriptors, %s threads' "$(($(status_kb VmRSS) / 1024))" \
    "$(ls "/proc/$bot_pid/fd" | wc -l)" "$(ls "/proc/$bot_pid/task" | wc -l)"
}

echo "service: $bin"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), open files $(ulimit -n)"
for n in $COUNTS; do
  start_bot
  echo "== $n silent, $n idle, $n slow"
  "$client" exhaustion "$port" "$secret" "$n" "$n" "$n" | sed 's/^/   /'
  echo "   service at the end: $(usage)"
  stop_bot
done

start_bot
# Twice: once glibc has freed a large block it may keep the next ones in its
# heaps, so the second round shows whether memory goes back.
echo "== $BODIES unsigned bodies of $MIB MiB at once, $RATE KiB/s each, two rounds"
echo "   service at start: $(usage)"
for round in 1 2; do
  "$client" memory "$port" "$BODIES" "$MIB" "$RATE" | sed "s/^/   round $round: /" &
  client_pid=$!
  peak=0
  while kill -0 "$client_pid" 2>/dev/null; do
    rss=$(status_kb VmRSS)
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  wait "$client_pid"
  echo "   round $round: peak RSS $((peak / 1024)) MiB (high-water mark so far $(($(status_kb VmHWM) / 1024)) MiB)"
  sleep 5
  echo "   round $round: 5 s after the last one closed: $(usage)"
done
stop_bot
