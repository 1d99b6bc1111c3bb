#!/usr/bin/env bash
# The egress proxy's throughput: a 100 MB download from a server on loopback,
# once directly from outside and once from inside a job's sandbox with
# VORNA_EGRESS=allowlist, through the relay and the job's proxy (the server's
# 127.0.0.1:PORT is an allowed entry, which the relay serves inside too). The
# agent is a script that downloads with curl and prints curl's own figures on
# the service's standard output (a sandboxed agent can write nothing else the
# script could read). Everything lives under the build directory, not /tmp.
#
#   bench/egress_throughput.sh [BUILD_DIR]     (RUNS=5, MB=100 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${1:-$root/build/release}")
RUNS=${RUNS:-5}
MB=${MB:-100}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl bubblewrap python3
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d -p "$build" egress-bench-XXXXXX)
bot_pid= server_pid=
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home" "$work/files" "$work/ws"
head -c "$((MB * 1024 * 1024))" /dev/urandom >"$work/files/blob"
server_port=$((20000 + RANDOM % 20000))
(cd "$work/files" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$server_port" >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$server_port/blob" --max-time 1 -r 0-0 && break; sleep 0.05; done

url="http://127.0.0.1:$server_port/blob"
cat >"$work/bin/claude" <<SH
#!/bin/sh
for i in \$(seq $RUNS); do
  echo "PROXIED \$(curl -s -o /dev/null -w '%{speed_download} %{time_total}' $url)"
done
SH
chmod +x "$work/bin/claude"

git init -q --bare "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
echo seed >"$work/seed/README"
git -C "$work/seed" add -A
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=bench-secret
port=$((20000 + RANDOM % 20000))
body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'
sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')
env PATH="$work/bin:$PATH" HOME="$work/home" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port \
  VORNA_WORKSPACE="$work/ws" VORNA_SANDBOX=bwrap VORNA_EGRESS=allowlist \
  VORNA_EGRESS_ALLOW="127.0.0.1:$server_port" VORNA_JOB_TIMEOUT=10m \
  "$build/vorna-bot" 2>"$work/bot.log" >"$work/bot.out" &
bot_pid=$!
for _ in $(seq 600); do grep -q 'listening on' "$work/bot.log" && break; sleep 0.05; done

echo "direct, from outside:"
for _ in $(seq "$RUNS"); do
  curl -s -o /dev/null -w '%{speed_download} %{time_total}\n' "$url"
done | awk '{ printf "  %.0f MB/s, %.2f s\n", $1 / 1e6, $2 }'

curl -s -o /dev/null -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" --data-binary "$body" \
  "http://127.0.0.1:$port/gitea-webhook"
for _ in $(seq 3000); do grep -q 'done in\|FAILED' "$work/bot.log" && break; sleep 0.1; done
echo "through the relay and the proxy, from inside the sandbox:"
grep '^PROXIED' "$work/bot.out" | awk '{ printf "  %.0f MB/s, %.2f s\n", $2 / 1e6, $3 }'
grep 'egress job' "$work/bot.log" | sed 's/^/  /'
