#!/usr/bin/env bash
# The service's own overhead around one job: from the 202 answer to the
# agent's start, less the time git spends cloning. A small local repository is
# cloned (a path is a valid clone URL), the agent is a script that notes when
# it starts, and `git` is wrapped to note when the clone begins and ends.
#
#   bench/job_overhead.sh [BUILD_DIR]     (RUNS=50 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
RUNS=${RUNS:-50}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" curl
[ -x "$build/vorna-bot" ] || build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF

work=$(mktemp -d)
bot_pid=
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

real_git=$(command -v git)
mkdir -p "$work/bin" "$work/ws" "$work/marks"
cat >"$work/bin/claude" <<SH
#!/bin/sh
date +%s%N >"$work/marks/agent"
SH
cat >"$work/bin/git" <<SH
#!/bin/sh
[ "\$1" = clone ] && date +%s%N >"$work/marks/clone-start"
"$real_git" "\$@"; rc=\$?
[ "\$1" = clone ] && date +%s%N >"$work/marks/clone-end"
exit \$rc
SH
chmod +x "$work/bin/claude" "$work/bin/git"

git init -q --bare "$work/repo.git"
git -C "$work" clone -q "$work/repo.git" seed 2>/dev/null
for i in $(seq 20); do echo "line $i" >"$work/seed/file$i.txt"; done
git -C "$work/seed" add -A
git -C "$work/seed" -c user.name=b -c user.email=b@localhost commit -q -m seed
git -C "$work/seed" push -q origin HEAD:main 2>/dev/null

secret=bench-secret
port=$((20000 + RANDOM % 20000))
PATH="$work/bin:$PATH" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$port VORNA_WORKSPACE=$work/ws \
  "$build/vorna-bot" 2>"$work/bot.log" >/dev/null &
bot_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/bot.log" && break; sleep 0.05; done

body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/api/issues/7"},"repository":{"full_name":"acme/api","ssh_url":"'$work/repo.git'","default_branch":"main"},"sender":{"login":"alice"}}'
sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')

: >"$work/overheads"
for run in $(seq "$RUNS"); do
  rm -f "$work/marks/"*
  tpost=$(date +%s%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" \
    --data-binary "$body" "http://127.0.0.1:$port/gitea-webhook")
  t202=$(date +%s%N)
  [ "$code" = 202 ] || { echo "run $run: answer $code" >&2; exit 1; }
  for _ in $(seq 1000); do [ -s "$work/marks/agent" ] && break; sleep 0.005; done
  [ -s "$work/marks/agent" ] || { echo "run $run: the agent never started" >&2; cat "$work/bot.log" >&2; exit 1; }
  agent=$(cat "$work/marks/agent") cs=$(cat "$work/marks/clone-start") ce=$(cat "$work/marks/clone-end")
  # From the 202 (an underestimate: curl's exit comes first) and from before
  # the POST (an overestimate: curl's start and the intake count too).
  echo $(((agent - t202) - (ce - cs))) $(((agent - tpost) - (ce - cs))) >>"$work/overheads"
  for _ in $(seq 1000); do grep -q "done in" <(tail -n 1 "$work/bot.log") && break; sleep 0.005; done
done
report() { # report COLUMN LABEL
  cut -d' ' -f"$1" "$work/overheads" | sort -n | awk -v label="$2" '{ v[NR] = $1 / 1e6 } END {
    printf "%s, %d runs: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n", label, NR, v[int(NR * 0.5) + 1],
      v[int(NR * 0.9) + 1], v[NR] }'
}
report 1 "job overhead from the 202 to the agent's start, less the clone"
report 2 "the same from before the POST (intake and curl included)"
