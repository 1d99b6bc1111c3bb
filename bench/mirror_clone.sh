#!/usr/bin/env bash
# How long a job waits for its clone, with and without the repository mirrors,
# on a repository with a long, heavy history and a small working tree, served
# over SSH by a local sshd of the script's own.
#
# The repository: COMMITS commits that each replace a BLOB_MB MiB file of
# random (incompressible) bytes, then one that deletes it and adds a small
# source tree; about COMMITS x BLOB_MB MiB of history and a few KB checked out.
#
# Rows:
#   binary, plain      the real vorna-bot: from the 202 answer to the (fake) agent's start,
#                      every job cloning over SSH (RUNS jobs)
#   binary, cache      the same with VORNA_REPO_CACHE: the first job (cold) makes the
#                      mirror, the next RUNS (warm) fetch into it
#   step, plain        `git clone URL DIR` as the job runs it (bench/mirror_bench.cpp)
#   step, cache cold   MirrorCache::prepareClone on an empty cache: mirror clone + local clone
#   step, cache warm   prepareClone after a new commit was pushed (one fetch + local clone,
#                      objects copied)
#   step, shared warm  the same with a lease, as a job makes it: the clone borrows the
#                      mirror's objects (git clone --shared)
#   step, cache same   prepareClone with nothing new on the server
#   no-hardlinks       `git clone --no-hardlinks` from the mirror: the copying a link avoids
#   shared             `git clone --shared` from the mirror: no object copied
#
#   bench/mirror_clone.sh [BUILD_DIR]   (default build/bench; RUNS=5 COMMITS=100 BLOB_MB=2)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
RUNS=${RUNS:-5}
COMMITS=${COMMITS:-100}
BLOB_MB=${BLOB_MB:-2}

. "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev openssh-server openssh-client curl openssl
build "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_BENCH=ON -DVORNA_BUILD_TESTS=OFF
driver=$build/bench/mirror_bench

work=$(mktemp -d)
sshd_pid=
bot_pid=
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
now() { date +%s%N; }

# --- the repository
bare=$work/repos/acme/big.git
mkdir -p "$(dirname "$bare")"
git init -q --bare --initial-branch=main "$bare"
echo "making the repository: $COMMITS commits of $BLOB_MB MiB of random bytes" >&2
{
  blob=$((BLOB_MB * 1024 * 1024))
  for i in $(seq "$COMMITS"); do
    printf 'commit refs/heads/main\ncommitter Bench <bench@localhost> %d +0000\ndata <<END\nData %d\nEND\n' \
      $((1700000000 + i)) "$i"
    printf 'M 644 inline data.bin\ndata %d\n' "$blob"
    head -c "$blob" /dev/urandom
    printf '\n'
  done
  printf 'commit refs/heads/main\ncommitter Bench <bench@localhost> %d +0000\ndata <<END\nThe sources\nEND\n' \
    $((1700000000 + COMMITS + 1))
  printf 'D data.bin\n'
  for f in $(seq 40); do
    text="// file $f"$'\n'"int f$f() { return $f; }"$'\n'
    printf 'M 644 inline src/file%d.c\ndata %d\n%s\n' "$f" "${#text}" "$text"
  done
} | git --git-dir="$bare" fast-import --quiet
git --git-dir="$bare" branch -q feature main
git --git-dir="$bare" repack -q -a -d
history=$(du -sm "$bare" | cut -f1)

# --- an sshd serving it, like tests/e2e/git_server
user=$(id -un)
port=$((20000 + RANDOM % 20000))
ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/client_key"
echo "restrict $(cat "$work/client_key.pub")" >"$work/authorized_keys"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
use_pam=no
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p /run/sshd
  # A root sshd without PAM refuses an account whose password field starts with "!".
  [[ $(getent shadow "$user" | cut -d: -f2) == '!'* ]] && use_pam=yes
fi
cat >"$work/sshd_config" <<CFG
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AllowUsers $user
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
StrictModes no
UsePAM $use_pam
UseDNS no
PermitTTY no
MaxStartups 50
CFG
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do grep -q "Server listening" "$work/sshd.log" && break; sleep 0.05; done
export GIT_SSH_COMMAND="ssh -F none -i $work/client_key -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes \
-o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -p $port"
url="ssh://$user@127.0.0.1:$port$bare"
git ls-remote "$url" >/dev/null || { cat "$work/sshd.log" >&2; exit 1; }

# A commit on the server between jobs, as when people work: pushed from a
# scratch clone, not timed.
git clone -q "$bare" "$work/scratch"
push_commit() {
  date +%s%N >"$work/scratch/change.txt"
  git -C "$work/scratch" add change.txt
  git -C "$work/scratch" -c user.name=b -c user.email=b@localhost commit -q -m change
  git -C "$work/scratch" push -q origin HEAD:main
}

stats() { # stats LABEL < seconds, one a line
  sort -n | awk -v label="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { printf "%-28s no runs\n", label; exit }
    printf "%-28s %2d runs: median %7.3f s, min %7.3f s, max %7.3f s\n", label, NR, v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# --- the real binary: 202 to the agent's start
mkdir -p "$work/bin" "$work/marks"
cat >"$work/bin/claude" <<SH
#!/bin/sh
date +%s%N >"$work/marks/agent"
SH
chmod +x "$work/bin/claude"
secret=bench-secret
body='{"action":"opened","issue":{"number":7,"body":"@vorna please look","html_url":"https://git.example.test/acme/big/issues/7"},"repository":{"full_name":"acme/big","ssh_url":"'$url'","default_branch":"main"},"sender":{"login":"alice"}}'
sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" | sed 's/^.*= //')

# bot_runs LABEL COUNT [VAR=value...]: COUNT jobs, a commit pushed before each; prints the seconds of each.
bot_runs() {
  local label=$1 count=$2
  shift 2
  local bport=$((20000 + RANDOM % 20000)) log=$work/bot-$label.log
  rm -rf "$work/ws"
  mkdir -p "$work/ws"
  env PATH="$work/bin:$PATH" VORNA_WEBHOOK_SECRET=$secret VORNA_LISTEN=127.0.0.1:$bport VORNA_WORKSPACE=$work/ws "$@" \
    "$build/vorna-bot" 2>"$log" >/dev/null &
  bot_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$log" && break; sleep 0.05; done
  for run in $(seq "$count"); do
    push_commit
    rm -f "$work/marks/agent"
    local code t202 agent
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Gitea-Event: issues" -H "X-Gitea-Signature: $sig" \
      --data-binary "$body" "http://127.0.0.1:$bport/gitea-webhook")
    t202=$(now)
    [ "$code" = 202 ] || { echo "run $run: answer $code" >&2; exit 1; }
    for _ in $(seq 12000); do [ -s "$work/marks/agent" ] && break; sleep 0.005; done
    [ -s "$work/marks/agent" ] || { echo "the agent never started" >&2; cat "$log" >&2; exit 1; }
    agent=$(cat "$work/marks/agent")
    echo "$(((agent - t202) / 1000000))" | awk '{ printf "%.3f\n", $1 / 1000 }'
    for _ in $(seq 2000); do [ "$(grep -c 'done in' "$log")" -ge "$run" ] && break; sleep 0.005; done
  done
  kill "$bot_pid"
  wait "$bot_pid" 2>/dev/null || true
  bot_pid=
}

echo "binary, plain ..." >&2
bot_runs plain "$RUNS" >"$work/binary-plain"
# The first job with the cache makes the mirror (cold), the others fetch into it (warm).
echo "binary, cache ..." >&2
bot_runs cache $((RUNS + 1)) VORNA_REPO_CACHE="$work/bot-mirrors" >"$work/binary-cache"
head -n 1 "$work/binary-cache" >"$work/binary-cold"
tail -n +2 "$work/binary-cache" >"$work/binary-warm"
binary_cache=no
if grep -q ' fetch --prune ' "$work/bot-cache.log"; then
  binary_cache=yes
fi
grep -q 'warn:' "$work/bot-cache.log" && { cat "$work/bot-cache.log" >&2; exit 1; }

# --- the clone step alone
# step LABEL ARGS...: one driver run; its total goes to step-LABEL, its commands to cmds-LABEL.
step() {
  local label=$1 out
  shift
  out=$("$driver" "$@" 2>>"$work/driver.log")
  head -n 1 <<<"$out" >>"$work/step-$label"
  tail -n +2 <<<"$out" >>"$work/cmds-$label"
}
timed() { # timed FILE COMMAND...: appends the command's seconds to FILE
  local file=$1 t0 t1
  shift
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo $(((t1 - t0) / 1000000)) | awk '{ printf "%.3f\n", $1 / 1000 }' >>"$file"
}
mkdir -p "$work/step"
for f in step-plain step-cold step-warm step-shared step-same cmds-plain cmds-cold cmds-warm cmds-shared cmds-same \
  nolinks shared ssh lsremote; do
  : >"$work/$f"
done
echo "step ..." >&2
for run in $(seq "$RUNS"); do
  rm -rf "$work/step/repo" "$work/cache"
  mkdir -p "$work/cache"
  step plain plain "$url" "$work/step/repo"
  rm -rf "$work/step/repo"
  step cold cache "$work/cache" "$url" "$work/step/repo"
done
ssh_host=${url#ssh://}
ssh_host=${ssh_host%%/*}
ssh_host=${ssh_host%:*}
for run in $(seq "$RUNS"); do
  push_commit
  rm -rf "$work/step/repo"
  step warm cache "$work/cache" "$url" "$work/step/repo"
  rm -rf "$work/step/repo"
  push_commit
  step shared shared "$work/cache" "$url" "$work/step/repo"
  rm -rf "$work/step/repo"
  step same cache "$work/cache" "$url" "$work/step/repo"
  mirror=$(ls -d "$work/cache/"*.git)
  rm -rf "$work/step/copy"
  timed "$work/nolinks" git clone -q --no-hardlinks -- "$mirror" "$work/step/copy"
  rm -rf "$work/step/copy"
  timed "$work/shared" git clone -q --shared -- "$mirror" "$work/step/copy"
  timed "$work/ssh" $GIT_SSH_COMMAND "$ssh_host" true
  timed "$work/lsremote" git ls-remote "$url"
done
grep -q 'warn' "$work/driver.log" && { cat "$work/driver.log" >&2; exit 1; }

mirror_mb=$(du -sm "$mirror" | cut -f1)
clone_kb=$(du -sk --exclude=objects "$work/step/repo" | cut -f1)
echo
echo "repository: ${history} MiB on the server (packed), mirror ${mirror_mb} MiB, $(git -C "$work/step/repo" ls-files | wc -l) files checked out"
echo "a clone from the mirror beyond its linked objects: ${clone_kb} KiB"
stats "binary, plain (202->agent)" <"$work/binary-plain"
if [ "$binary_cache" = yes ]; then
  stats "binary, cache cold" <"$work/binary-cold"
  stats "binary, cache warm" <"$work/binary-warm"
else
  echo "binary, cache: this vorna-bot does not use VORNA_REPO_CACHE; the step rows stand for it"
fi
stats "step, plain" <"$work/step-plain"
stats "step, cache cold" <"$work/step-cold"
stats "step, cache warm (new commit)" <"$work/step-warm"
stats "step, shared warm (new commit)" <"$work/step-shared"
stats "step, cache same" <"$work/step-same"
stats "clone --no-hardlinks" <"$work/nolinks"
stats "clone --shared" <"$work/shared"
for label in cold warm shared same; do
  printf 'cache %s, by command (medians):' "$label"
  for c in $(cut -d' ' -f1 "$work/cmds-$label" | sort -u); do
    printf ' %s %s s' "$c" "$(awk -v c="$c" '$1 == c { print $2 }' "$work/cmds-$label" | median)"
  done
  echo
done
stats "ssh HOST true" <"$work/ssh"
stats "git ls-remote URL" <"$work/lsremote"
plain=$(median <"$work/step-plain")
warm=$(median <"$work/step-warm")
awk -v p="$plain" -v w="$warm" 'BEGIN { printf "step, plain / cache warm (medians): %.1f times\n", p / w }'
if [ "$binary_cache" = yes ]; then
  plain=$(median <"$work/binary-plain")
  warm=$(median <"$work/binary-warm")
  awk -v p="$plain" -v w="$warm" 'BEGIN { printf "binary, plain / cache warm (medians): %.1f times\n", p / w }'
fi
