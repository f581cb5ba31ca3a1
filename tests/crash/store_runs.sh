#!/usr/bin/env bash
# Whole runs of the zqvault tool against the archive store, as the
# reliability run does them. Each scenario ends with one "summary:" line and
# exits non-zero when something was lost or left behind.
#
#   tests/crash/store_runs.sh ZQVAULT symlink ROUNDS
#       writers through a symbolic link and through the real name, while the
#       archive is compacted through both: the link stays a link, the archive
#       keeps its mode, owner and group, every acknowledged add is in it
#   tests/crash/store_runs.sh ZQVAULT interrupted ROUNDS
#       `archive create` and `encrypt` killed at random moments (SIGINT,
#       SIGTERM, SIGKILL): no half archive at the path, nothing of the run left
#       behind after SIGINT/SIGTERM, and a second run completes and leaves
#       nothing of the first one behind
set -uo pipefail
zq=$1 scenario=$2 rounds=${3:-3}
T=$(mktemp -d "${ZQ_TEST_TMP:-/tmp}/zqstore.XXXXXX")
trap 'rm -rf "$T"' EXIT
export ZQVAULT_PASSWORD=store-run-pw
problems=0
problem() { problems=$((problems + 1)); echo "PROBLEM: $*"; }

# A tree of incompressible files, big enough that a run takes a while.
make_tree() {  # make_tree DIR FILES KIB
  mkdir -p "$1/sub"
  local i
  for ((i = 0; i < $2; i++)); do
    head -c $(($3 * 1024)) /dev/urandom >"$1/$([ $((i % 3)) = 0 ] && echo sub/)f$i.php"
  done
}

# Names (relative, sorted) of everything below a directory.
tree_names() { (cd "$1" && find . -mindepth 1 | sort); }

symlink_run() {
  mkdir "$T/real"
  "$zq" archive create --quiet "$T/real/a.zqa" || { problem "cannot create the archive"; return; }
  # As root the archive belongs to someone else, as a service's archive that
  # a root cron job compacts would.
  [ "$(id -u)" = 0 ] && chown nobody:nogroup "$T/real/a.zqa"
  chmod 0600 "$T/real/a.zqa"
  local want_mode=600 want_owner
  want_owner=$(stat -c %U:%G "$T/real/a.zqa")
  ln -s real/a.zqa "$T/link.zqa"
  printf 'entry data\n' >"$T/data"

  local writers=4 per=$((rounds * 5)) w
  for ((w = 0; w < writers; w++)); do
    (
      # Even writers use the link, odd ones the real name.
      local via=$T/link.zqa j
      [ $((w % 2)) = 1 ] && via=$T/real/a.zqa
      for ((j = 0; j < per; j++)); do
        "$zq" archive add --quiet "$via" "$T/data" --as "w$w/$j" 2>>"$T/w$w.err" && echo "w$w/$j"
      done >"$T/w$w.acked"
    ) &
  done
  local compactions=0 c
  for ((c = 0; c < rounds * 2; c++)); do
    local via=$T/link.zqa
    [ $((c % 2)) = 1 ] && via=$T/real/a.zqa
    if "$zq" archive compact --quiet "$via" 2>>"$T/compact.err"; then compactions=$((compactions + 1)); fi
  done
  wait

  [ -L "$T/link.zqa" ] && [ "$(readlink "$T/link.zqa")" = real/a.zqa ] || problem "the link was replaced"
  local identity="identity kept"
  [ "$(stat -c %a "$T/real/a.zqa")" = $want_mode ] ||
    { identity="mode changed"; problem "mode is $(stat -c %a "$T/real/a.zqa"), not $want_mode"; }
  [ "$(stat -c %U:%G "$T/real/a.zqa")" = "$want_owner" ] ||
    { identity="owner changed"; problem "owner is $(stat -c %U:%G "$T/real/a.zqa"), not $want_owner"; }
  [ -z "$(find "$T" -name '*.compact.tmp')" ] || problem "a temporary file of compaction was left behind"
  [ "$compactions" -gt 0 ] || problem "no compaction went through: $(tail -n1 "$T/compact.err")"
  "$zq" archive ls "$T/link.zqa" | sort >"$T/by-link" || problem "ls through the link failed"
  "$zq" archive ls "$T/real/a.zqa" | sort >"$T/by-real" || problem "ls through the real name failed"
  cmp -s "$T/by-link" "$T/by-real" || problem "the two names show different archives"
  "$zq" archive verify --quiet "$T/link.zqa" >/dev/null || problem "verify failed"
  sort "$T"/w*.acked >"$T/acked"
  local acked missing
  acked=$(wc -l <"$T/acked")
  missing=$(comm -23 "$T/acked" "$T/by-real" | wc -l)
  [ "$missing" = 0 ] || problem "$missing acknowledged adds are missing"
  echo "summary: $acked adds, $compactions compactions, $missing lost, $identity"
}

# Starts CMD... with SIGINT and SIGTERM at their defaults (a background job
# of a script would ignore SIGINT), kills it after a random moment of up to
# LIMIT ms with SIG, waits for it.
kill_run() {  # kill_run SIG LIMIT_MS CMD...
  local sig=$1 limit=$2
  shift 2
  env --default-signal=INT,TERM "$@" >/dev/null 2>>"$T/killed.err" &
  local pid=$!
  sleep "$(awk -v r="$RANDOM" -v l="$limit" 'BEGIN { printf "%.3f", r / 32767 * l / 1000 }')"
  kill -s "$sig" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

interrupted_run() {
  make_tree "$T/src" 120 96
  local files
  files=$(cd "$T/src" && find . -type f | wc -l)
  # How long a whole run takes, so that the kills land anywhere inside one.
  local t0 t1 create_ms encrypt_ms
  t0=$(date +%s%N); "$zq" archive create --quiet "$T/timing.zqa" "$T/src" || problem "archive create failed"
  t1=$(date +%s%N); create_ms=$(((t1 - t0) / 1000000 + 1)); rm -f "$T/timing.zqa"
  t0=$(date +%s%N); "$zq" encrypt --quiet "$T/src" -o "$T/timing-out" || problem "encrypt failed"
  t1=$(date +%s%N); encrypt_ms=$(((t1 - t0) / 1000000 + 1)); rm -rf "$T/timing-out"

  local kills=0 half=0 leftovers=0 reruns_bad=0 r sig
  for ((r = 0; r < rounds; r++)); do
    for sig in INT TERM KILL; do
      kills=$((kills + 2))
      # archive create: the archive is absent or whole, never half.
      mkdir -p "$T/arc"
      kill_run "$sig" "$create_ms" "$zq" archive create --quiet "$T/arc/a.zqa" "$T/src"
      if [ -e "$T/arc/a.zqa" ]; then
        n=$("$zq" archive ls "$T/arc/a.zqa" 2>/dev/null | wc -l)
        if [ "$n" != "$files" ] || ! "$zq" archive verify --quiet "$T/arc/a.zqa" >/dev/null 2>&1; then
          half=$((half + 1)); problem "create killed by SIG$sig left an archive of $n of $files entries"
        fi
      fi
      if [ "$sig" != KILL ] && [ -n "$(find "$T/arc" -mindepth 1 ! -name a.zqa)" ]; then
        leftovers=$((leftovers + 1)); problem "create killed by SIG$sig left $(find "$T/arc" -mindepth 1 ! -name a.zqa | head -n1)"
      fi
      # A second run (after removing a whole archive of the first) completes
      # and leaves only its archive.
      rm -f "$T/arc/a.zqa"
      if ! "$zq" archive create --quiet "$T/arc/a.zqa" "$T/src" 2>>"$T/rerun.err" ||
         [ "$(find "$T/arc" -mindepth 1)" != "$T/arc/a.zqa" ]; then
        reruns_bad=$((reruns_bad + 1)); problem "create after SIG$sig: $(tail -n1 "$T/rerun.err"; find "$T/arc" -mindepth 1 ! -name a.zqa | head -n1)"
      fi
      rm -rf "$T/arc"

      # encrypt: OUT holds nothing that is not a file of SRC, and a second run
      # leaves exactly SRC's names.
      kill_run "$sig" "$encrypt_ms" "$zq" encrypt --quiet "$T/src" -o "$T/out"
      if [ "$sig" != KILL ] && [ -d "$T/out" ] && [ -n "$(comm -13 <(tree_names "$T/src") <(tree_names "$T/out"))" ]; then
        leftovers=$((leftovers + 1)); problem "encrypt killed by SIG$sig left $(comm -13 <(tree_names "$T/src") <(tree_names "$T/out") | head -n1)"
      fi
      if ! "$zq" encrypt --quiet "$T/src" -o "$T/out" 2>>"$T/rerun.err" ||
         [ "$(tree_names "$T/src")" != "$(tree_names "$T/out")" ]; then
        reruns_bad=$((reruns_bad + 1)); problem "encrypt after SIG$sig: $(comm -13 <(tree_names "$T/src") <(tree_names "$T/out") | head -n1)"
      fi
      rm -rf "$T/out"
    done
  done
  echo "summary: $kills kills: $half half, $leftovers leftovers, $reruns_bad failed reruns"
}

case $scenario in
  symlink) symlink_run ;;
  interrupted) interrupted_run ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
[ "$problems" = 0 ]
