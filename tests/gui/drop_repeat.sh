#!/usr/bin/env bash
# Every drag that enters the window is answered, whatever the drag before it did: the real shell
# (with the fixture page, whose zone takes drags as the interface's does) on a private X server,
# and a real XDND source (gui_dnd_helper). Each round: a drag over the zone and on beside it,
# released there and refused; then a new drag onto the zone, answered "copy" there and dropped:
# the page's zone takes it and the shell hands the page that drag's file. The view must answer each
# drag without the pointer leaving and entering again. Then a third drag onto the zone whose source
# holds back its list and sends its drop before the view answered (the view answers once it has the
# list): the shell hands the page that drop's file when the list comes, once. Last, two drops, the
# first waiting for its list: a drag whose source holds back its list is dropped beside the zone and
# its source lets go of the pointer; another drag is dropped on the zone and handed over; then the
# first list comes: each drop's file goes to the page with that drop's own point.
#   drop_repeat.sh <fixture executable> <gui_dnd_helper> <log folder> [rounds, 20 by default]
# The log folder (emptied first) keeps the application's log, the page's titles and the sources' logs.
# Exit 0 pass, 1 fail.
set -uo pipefail
exe=$(readlink -f "$1")
helper=$(readlink -f "$2")
logs=$3
rounds=${4:-20}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/xvfb.sh"
source "$source_dir/tests/support/wait_for.sh"
source "$source_dir/tests/support/xwin.sh"

if [[ -z "${DROP_TEST_INNER:-}" ]]; then
  mkdir -p "$logs" && rm -rf "${logs:?}"/*
  work=$(mktemp -d /tmp/orvt-drops-XXXXXX)
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  start_xvfb 1920x1080x24 "$work" || { echo "no free X display" >&2; exit 1; }
  DROP_TEST_INNER=1 WORK="$work" LOGS="$logs" DISPLAY="$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
    ORVANTIS_TEST_TITLE_LOG="$logs/titles.log" NO_AT_BRIDGE=1 \
    timeout $((120 + rounds * 90)) dbus-run-session -- bash "$0" "$@" 2> >(grep -v "dbus-daemon" >&2)
  rc=$?
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  cp "$work"/*.log "$logs/" 2>/dev/null
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
  ((rc == 0)) || echo "logs in $logs"
  exit $rc
fi

# ---- inside the private session -----------------------------------------------------------------
app_pid="" source_pid="" held_pid="" churn_pid=""
say() { echo "[drops] ${SECONDS}s $*"; }
fail() {
  echo "FAIL: $*" >&2
  [[ -n $source_log ]] && { echo "--- drag source ---"; cat "$source_log"; } >&2
  echo "--- page ---" >&2
  tail -12 "$ORVANTIS_TEST_TITLE_LOG" >&2
  [[ -n $source_pid ]] && kill "$source_pid" 2>/dev/null
  [[ -n $held_pid ]] && kill "$held_pid" 2>/dev/null
  [[ -n $churn_pid ]] && kill "$churn_pid" 2>/dev/null
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  exit 1
}
source_log=""
touch "$ORVANTIS_TEST_TITLE_LOG"
"$exe" >>"$LOGS/app.log" 2>&1 &
app_pid=$!
page_line() { grep -cF -- $'main\t'"$1" "$ORVANTIS_TEST_TITLE_LOG"; }
wait_for 120 "the page ready" grep -qF $'main\tready:main:' "$ORVANTIS_TEST_TITLE_LOG"
main_window() { x_window '^Orvantis-Vuzozuzer$'; }
wait_for 60 "the main window mapped" main_window
# Windows come and go on the display from here on, far from the window and the source.
x_churn "$WORK/churn.log"
main=$(main_window)
[[ -n $main ]] || fail "the main window went away"
# A point of the zone off its diagonal (a drop point with x and y swapped lies beside it) and a point
# of the page beside the zone, in the window (fixture.css: the zone spans 40..324 by 40..224).
zoneX=290 zoneY=70 offX=700 offY=600

reported() { grep -qx -- "$1" "$source_log"; }
times_reported() { grep -cx -- "$1" "$source_log"; }
end_source() {
  [[ -n $source_pid ]] || return 0
  kill "$source_pid" 2>/dev/null
  wait "$source_pid" 2>/dev/null
  source_pid=""
}
# start_source <name> <file> [--hold-data]: a new source window offering <file>, off the main window.
# With --hold-data it answers the requests for its list only when answer_source is called.
mkfifo "$WORK/answers"
exec 7<>"$WORK/answers"
start_source() {
  end_source
  source_log="$LOGS/source-$1.log"
  : >"$source_log"
  if [[ ${3:-} == --hold-data ]]; then
    "$helper" source --hold-data 1700 900 "$2" <&7 >"$source_log" 2>&1 &
  else
    "$helper" source 1700 900 "$2" </dev/null >"$source_log" 2>&1 &
  fi
  source_pid=$!
  wait_for 60 "the drag source shown" reported ready
}
begin_drag() {
  local src step=0 deadline=$((SECONDS + 30))
  wait_for 30 "the drag source mapped" x_mapped '^dnd-source$'
  src=$(x_window '^dnd-source$')
  [[ -n $src ]] || fail "the drag source went away"
  xdotool mousemove --window "$src" 150 75 mousedown 1
  until reported drag-begin; do
    ((SECONDS < deadline)) || fail "the drag never began"
    step=$((step + 4))
    xdotool mousemove --window "$src" $((150 - step)) 75 sleep 0.05
  done
}
# hover_until <x> <y> <answer> [page line]: the dragging pointer to (x, y) in the window, moved a
# pixel to and fro there until the view answers <answer> ("copy" or "none") anew and, when given,
# the page reports that line. The pointer never leaves the window: each answer must come as it is.
hover_until() {
  local before page_before deadline=$((SECONDS + 60))
  before=$(times_reported "status $3")
  page_before=$(page_line "${4:-no line}")
  until (($(times_reported "status $3") > before)) && { [[ -z ${4:-} ]] || (($(page_line "$4") > page_before)); }; do
    ((SECONDS < deadline)) || fail "the view never answered $3${4:+ with the page line $4} at ($1, $2)"
    xdotool mousemove --window "$main" "$1" "$2" sleep 0.1 mousemove --window "$main" $(($1 + 2)) $(($2 + 1)) sleep 0.1
  done
}
# hover_until_asked <x> <y>: as hover_until, until the held source reports the view's request for its list.
hover_until_asked() {
  local deadline=$((SECONDS + 60))
  until reported data-asked; do
    ((SECONDS < deadline)) || fail "the view never asked for the held list at ($1, $2)"
    xdotool mousemove --window "$main" "$1" "$2" sleep 0.1 mousemove --window "$main" $(($1 + 2)) $(($2 + 1)) sleep 0.1
  done
}

mkdir -p "$WORK/outbox"
beside="$WORK/outbox/beside the zone.bin"
onzone="$WORK/outbox/on the zone 区.bin"
head -c 4000 /dev/urandom >"$beside"
head -c 4000 /dev/urandom >"$onzone"
late="$WORK/outbox/held beside the zone.bin"
head -c 4000 /dev/urandom >"$late"
json_list() { node -e 'console.log(JSON.stringify([process.argv[1]]))' "$1"; }
onzone_json=$(json_list "$onzone")
late_json=$(json_list "$late")
# zone_dropped: the page was handed a drop since $drops_before, the file on the zone among the last.
zone_dropped() { (($(page_line file-drop:) > drops_before)) && tail -20 "$ORVANTIS_TEST_TITLE_LOG" | grep -qF -- ":zone:$onzone_json"; }
# drop_on_zone <source name> <what>: a new drag of the file onto the zone, answered "copy" there and
# dropped: the page's zone takes it and the shell hands the page that drag's file.
drop_on_zone() {
  drops_before=$(page_line file-drop:)
  start_source "$1" "$onzone"
  begin_drag
  hover_until "$zoneX" "$zoneY" copy zone-took:
  xdotool mouseup 1
  wait_for 60 "$2 taken" reported "drag-end accepted"
  wait_for 60 "the shell handing the page $2" zone_dropped
}
for round in $(seq 1 "$rounds"); do
  start_source "$round-beside" "$beside"
  begin_drag
  hover_until "$zoneX" "$zoneY" copy zone-took:
  hover_until "$offX" "$offY" none
  xdotool mouseup 1
  wait_for 60 "round $round: the drop beside the zone ended" reported "drag-end refused"

  drop_on_zone "$round-zone" "round $round: the drop on the zone"

  # A drag onto the zone whose source holds back its list and sends its drop first, before the view
  # answered (it answers once it has the list): the shell waits for that drag's list and hands it
  # to the page when it comes, once.
  drops_before=$(page_line file-drop:)
  start_source "$round-held" "$onzone" --hold-data
  begin_drag
  hover_until_asked "$zoneX" "$zoneY"
  echo drop >&7
  wait_for 60 "round $round: the held drag dropped" reported dropped
  (($(page_line file-drop:) == drops_before)) || fail "round $round: the page was handed a drop before its list came"
  echo answer >&7
  wait_for 60 "round $round: the held list given" reported data-given
  wait_for 60 "round $round: the shell handing the page the held drop" zone_dropped
  xdotool mouseup 1
  wait_for 60 "round $round: the held drag ended" grep -q "^drag-end" "$source_log"

  # A drag whose source holds back its list, dropped beside the zone (where the view first heard of
  # it); its source lets go of the pointer, the drag and its request left waiting.
  late_before=$(grep -cF -- "$late_json" "$ORVANTIS_TEST_TITLE_LOG")
  start_source "$round-late" "$late" --hold-data
  begin_drag
  hover_until_asked "$offX" "$offY"
  echo drop >&7
  wait_for 60 "round $round: the held drag dropped beside the zone" reported dropped
  echo let-go >&7
  wait_for 60 "round $round: the held source letting go" reported "let go"
  xdotool mouseup 1
  held_pid=$source_pid held_log=$source_log
  source_pid=""
  # Another drag onto the zone, dropped and handed over while the first still waits for its list.
  drop_on_zone "$round-between" "round $round: the drop on the zone between"
  (($(grep -cF -- "$late_json" "$ORVANTIS_TEST_TITLE_LOG") == late_before)) || fail "round $round: the held list went before it came"
  # The first list comes: it goes with its own drop's point, beside the zone, where the page leaves it.
  echo answer >&7
  wait_for 60 "round $round: the first held list given" grep -qx data-given "$held_log"
  late_dropped() { (($(grep -cF -- "$late_json" "$ORVANTIS_TEST_TITLE_LOG") > late_before)); }
  wait_for 60 "round $round: the shell handing the page the first drop" late_dropped
  grep -qF -- ":zone:$late_json" "$ORVANTIS_TEST_TITLE_LOG" && fail "round $round: the first drop's file went with the point on the zone"
  kill "$held_pid" 2>/dev/null
  wait "$held_pid" 2>/dev/null
  held_pid=""
  say "round $round: refused beside the zone, then taken on it, then taken with its list after the drop, then two drops each with its own point"
done
end_source
kill "$churn_pid"
# Only the drops on the zone reached the page on it, each with its own file; the late list beside it.
zone_drops=$(grep -cF -- ":zone:$onzone_json" "$ORVANTIS_TEST_TITLE_LOG")
((zone_drops == 3 * rounds)) || fail "the page was handed $zone_drops drops on the zone for $((3 * rounds))"
(($(page_line file-drop:) == 4 * rounds)) || fail "the page was handed $(page_line file-drop:) drops for $((4 * rounds))"
grep -qF "$beside" "$ORVANTIS_TEST_TITLE_LOG" && fail "the file dropped beside the zone reached the page"
kill "$app_pid"
echo "PASS: $rounds rounds of a drop refused beside the zone, then one taken on it, one before its list and two each at its own point"
exit 0
