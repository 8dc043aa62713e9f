# Sourced by scripts/test and .ci/run: runs named stages, each to its end even
# when an earlier one failed, and closes with one summary of them all.
#
#   stage NAME COMMAND [ARGS...]      runs it now, its output as it comes
#   stageBeside NAME COMMAND [ARGS...]
#                                     queues it in the background lane, where
#                                     the stages put beside run one after the
#                                     other while the script goes on; its
#                                     output is kept and shown whole when it
#                                     is waited for
#   stageWait [NAME]                  waits for that stage beside (or for all
#                                     of them), shows its output, records it
#   skipStage NAME REASON             records a stage that cannot run here
#   lastStagePassed                   whether the stage recorded last passed
#   stageSummary                      prints every stage with its outcome and
#                                     time; fails when any stage failed
#
# A COMMAND is a script, or a function exported with `export -f`: it runs in a
# bash of its own with errexit, nounset and pipefail, so its first failing
# command ends it. It passes with status 0 and skips itself with status 77,
# after writing the reason to the file named by $QUAYLINE_STAGE_NOTE; on a
# pass, what it writes there (e.g. "174 tests, none skipped") is shown beside
# its time.

stageFolder=$(mktemp -d)
trap 'rm -rf "$stageFolder"' EXIT
stageResults=()
stageBesides=()

# childCpu: sets cpuNow to the CPU seconds (user and system) that the finished
# children of this shell have taken so far: beside the wall time, what a stage
# costs on any machine. (Not in $(...): a subshell has children of its own.)
childCpu() {
  local file="$stageFolder/times.$BASHPID"
  times >"$file"
  cpuNow=$(tail -n 1 "$file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                                      printf "%d\n", t }')
}

# stageRecord NAME STATUS SECONDS CPUSECONDS NOTEFILE
stageRecord() {
  local outcome note=""
  [ -s "$5" ] && note=$(tr '\n' ' ' <"$5" | sed 's/ *$//')
  case "$2" in
    0) outcome=passed ;;
    77) outcome=skipped ;;
    *) outcome=failed
       note="exit status $2${note:+; $note}" ;;
  esac
  stageResults+=("$outcome"$'\t'"$1"$'\t'"$3"$'\t'"$4"$'\t'"$note")
  echo "=== $1: $outcome in $3 s, CPU $4 s${note:+ ($note)}"
}

stageRun() {
  QUAYLINE_STAGE_NOTE="$1" bash -euo pipefail -c '"$@"' stage "${@:2}"
}

# A stage runs in a subshell of its own, which counts only its own children's
# CPU time: this shell's count also takes in the stages beside as they end.
stage() {
  local name=$1 started=$SECONDS status cpu id=${#stageResults[@]}
  shift
  echo "=== $name"
  (
    status=0
    stageRun "$stageFolder/$id.note" "$@" || status=$?
    childCpu
    echo "$status $cpuNow" >"$stageFolder/$id.cpu"
  )
  read -r status cpu <"$stageFolder/$id.cpu" || { status=1 cpu=0; }
  stageRecord "$name" "$status" "$((SECONDS - started))" "$cpu" "$stageFolder/$id.note"
}

stageBeside() {
  local name=$1 id="beside-${#stageBesides[@]}" previous=""
  shift
  [ "${#stageBesides[@]}" -eq 0 ] || previous="${stageBesides[-1]#*$'\t'}"
  previous="${previous%%$'\t'*}"
  echo "=== $name: queued beside"
  (
    while [ -n "$previous" ] && [ ! -f "$stageFolder/$previous.done" ]; do sleep 1; done
    started=$SECONDS status=0
    stageRun "$stageFolder/$id.note" "$@" </dev/null >"$stageFolder/$id.log" 2>&1 || status=$?
    childCpu
    echo "$status $((SECONDS - started)) $cpuNow" >"$stageFolder/$id.done.part"
    mv "$stageFolder/$id.done.part" "$stageFolder/$id.done"
  ) &
  stageBesides+=("$!"$'\t'"$id"$'\t'"$name")
}

stageWait() {
  local entry pid id name status seconds cpu left=() waited=$SECONDS
  for entry in "${stageBesides[@]}"; do
    IFS=$'\t' read -r pid id name <<<"$entry"
    if [ "$#" -gt 0 ] && [ "$name" != "$1" ]; then
      left+=("$entry")
      continue
    fi
    wait "$pid" || true
    read -r status seconds cpu <"$stageFolder/$id.done" || { status=1 seconds=0 cpu=0; }
    echo "=== $name (ran beside; waited $((SECONDS - waited)) s for it), its output:"
    cat "$stageFolder/$id.log"
    stageRecord "$name" "$status" "$seconds" "$cpu" "$stageFolder/$id.note"
  done
  stageBesides=("${left[@]}")
}

skipStage() {
  printf '%s\n' "$2" >"$stageFolder/skip.note"
  stageRecord "$1" 77 0 0 "$stageFolder/skip.note"
}

lastStagePassed() {
  [ "${stageResults[-1]%%$'\t'*}" = passed ]
}

stageSummary() {
  local entry outcome name seconds cpu note passed=0 failed=0 skipped=0
  echo
  echo "Summary${1:+ of $1} (wall and CPU seconds):"
  for entry in "${stageResults[@]}"; do
    IFS=$'\t' read -r outcome name seconds cpu note <<<"$entry"
    printf '  %-8s %-46s %5s s %6s s  %s\n' "$outcome" "$name" "$seconds" "$cpu" "$note"
    case "$outcome" in
      passed) passed=$((passed + 1)) ;;
      failed) failed=$((failed + 1)) ;;
      skipped) skipped=$((skipped + 1)) ;;
    esac
  done
  echo "stages: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
