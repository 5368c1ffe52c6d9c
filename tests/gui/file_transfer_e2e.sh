#!/usr/bin/env bash
# A file sent from the file-transfer queue in the real windows arrives on the other computer,
# byte-identical in its receiving folder, and both histories show it: the history stores and the
# pages' history views (their text as a select-all and copy in the window gives it). The two
# computers are paired through their windows (pair_rig.sh); A's file reaches the queue
#   picker  through the native file picker, opened from the drop zone and typed into;
#   drop    by an X drag-and-drop (XDND) of the file from a helper window onto the drop zone, which
#           the page's zone takes (its log says so for the drag and for the drop: never the web
#           view's own answer). A drag of another file over the zone and dropped beside it first is
#           refused, queues nothing and navigates nowhere, and its file never goes with the next drop.
#   file_transfer_e2e.sh <picker|drop> <executable> <ui folder> <gui_dnd_helper> [artifacts folder]
# Exit 0 pass, 1 fail, 77 skipped.
scenario=$1
exe=$(readlink -f "$2")
ui_dir=$(readlink -f "$3")
helper=$(readlink -f "$4")
artifacts=${5:-$(dirname "$exe")/test-artifacts/file-transfer-$scenario}
rig_name=file-transfer-$scenario
source "$(dirname "$0")/pair_rig.sh"
[[ $scenario == picker || $scenario == drop ]] || { echo "unknown scenario $scenario"; exit 2; }

rig_start cmp head
rig_scan
rig_pair false

read -r fileTabX fileTabY <<<"$(target fileTab)"
read -r zoneX zoneY <<<"$(target dropZone)"
read -r offX offY <<<"$(target offZone)"

# The file to send: random bytes, more than one batch of datagrams.
mkdir -p "$work/A/home/outbox"
if [[ $scenario == picker ]]; then
  name="picked-report.bin"
else
  name="dropped report 报告.bin"
fi
sent="$work/A/home/outbox/$name"
head -c 1500000 /dev/urandom >"$sent"
received="$work/B/home/Downloads/$name"

# page_shows <host> <text>...: the page's text, copied from the window, holds every text.
page_text() {
  local main
  main=$(window_of "$1" "$MAIN")
  [[ -n $main ]] || return 1
  DISPLAY=$(disp_of "$1") xdotool mousemove --window "$main" "$offX" "$offY" windowfocus --sync "$main" \
    key --clearmodifiers ctrl+a ctrl+c || return 1
  DISPLAY=$(disp_of "$1") timeout 10 "$helper" clipboard >"$work/$1/page.txt" 2>/dev/null
}
page_shows() {
  page_text "$1" || return 1
  local text
  for text in "${@:2}"; do grep -qF -- "$text" "$work/$1/page.txt" || return 1; done
}
# The connected view's file-transfer tab, clicked once on each page: opening it collapses the
# connection strip above, and the tab's point then lies on the drop zone, where a second click would
# open the file picker (which keeps the keyboard from the page). The page's text is read again
# until the tab shows, as a copy may still hold the text from before.
for h in A B; do
  wait_for 60 "$h's connected view" page_shows "$h" "Keyboard / Mouse cross-screen" "Collapse"
  click "$h" "$MAIN" "$fileTabX" "$fileTabY"
  wait_for 60 "$h's file-transfer tab" page_shows "$h" "Transmission history" "Local receiving path"
done
shots file-tab

# ---- into A's queue ---------------------------------------------------------------------------
# A visible top-level window of A's display other than the main window and the drag source: the picker.
rootA=$(DISPLAY=$dispA x_window --maxdepth 0 '')
picker_window() {
  local win main
  main=$(window_of A "$MAIN")
  for win in $(DISPLAY=$dispA x_windows --maxdepth 1 ''); do
    [[ $win == "$rootA" || $win == "$main" ]] && continue
    [[ $(DISPLAY=$dispA xdotool getwindowname "$win" 2>/dev/null) == dnd-source ]] && continue
    echo "$win"
    return 0
  done
  return 1
}
picker_shown() { [[ -n $(picker_window) ]]; }
picker_gone() { ! picker_shown; }

# The file on B, whole and byte-identical.
arrived() { cmp -s "$sent" "$received"; }

if [[ $scenario == picker ]]; then
  click A "$MAIN" "$zoneX" "$zoneY"
  wait_for 60 "A's file picker" picker_shown
  dialog=$(picker_window)
  sleep 0.5 # painted, for the screenshot
  DISPLAY=$dispA timeout 20 import -window "$dialog" "$artifacts/picker-A-dialog.png" 2>/dev/null
  # Control-L opens the picker's location field, the path goes in, and Return picks the file once
  # the field holds the whole path (a select-all and copy there tells); again when keys were lost.
  DISPLAY=$dispA xdotool mousemove --window "$dialog" 300 300 || fail "pointer onto the picker"
  picker_dump() { DISPLAY=$dispA timeout 20 import -window "$dialog" "$artifacts/final-A-picker.png" 2>/dev/null; }
  rig_fail_hook=picker_dump
  pick_typed() {
    DISPLAY=$dispA xdotool windowfocus --sync "$dialog" key ctrl+l key ctrl+a type --delay 20 "$sent" || return 1
    DISPLAY=$dispA xdotool key ctrl+a ctrl+c || return 1
    [[ $(DISPLAY=$dispA timeout 10 "$helper" clipboard) == "$sent" ]] || return 1
    DISPLAY=$dispA xdotool key Return || return 1
    local deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)); do
      picker_shown || return 0
      sleep 0.1
    done
    return 1
  }
  wait_for 120 "A's picker taking the typed path" pick_typed
  say "picked $sent"
fi

if [[ $scenario == drop ]]; then
  # Windows come and go on A's display during the drags, far from the main window and the source.
  DISPLAY=$dispA x_churn "$work/A/churn.log"
  pids+=($churn_pid)
  source_log="$work/A/source.log"
  show_source_log() { echo "--- drag source ---"; cat "$source_log"; }
  rig_fail_hook=show_source_log
  reported() { grep -qx -- "$1" "$source_log"; }
  times_reported() { grep -cx -- "$1" "$source_log"; }

  # end_source: the earlier drag's source ends before another starts, so that only one window
  # offers a drag (both sit at the same place) and only one program writes the source's log.
  source_pid=
  end_source() {
    [[ -n $source_pid ]] || return 0
    rig_forget "$source_pid"
    kill "$source_pid" 2>/dev/null
    wait "$source_pid" 2>/dev/null
    source_pid=
  }

  # start_source <file>: the helper's window offering <file> to drag, on A's display off the main window.
  start_source() {
    end_source
    : >"$source_log"
    DISPLAY=$dispA "$helper" source 1700 900 "$1" >"$source_log" 2>&1 &
    source_pid=$!
    pids+=($source_pid)
    wait_for 60 "the drag source shown" reported ready
  }

  # begin_drag: presses on the source and moves the pointer until the drag begins.
  begin_drag() {
    local src step=0 deadline=$((SECONDS + 20))
    src=$(window_of A '^dnd-source$')
    [[ -n $src ]] || fail "drag source not mapped"
    DISPLAY=$dispA xdotool mousemove --window "$src" 150 75 mousedown 1
    until reported drag-begin; do
      ((SECONDS < deadline)) || fail "the drag never began"
      step=$((step + 4))
      DISPLAY=$dispA xdotool mousemove --window "$src" $((150 - step)) 75 sleep 0.05
    done
  }

  # The page's zone logs the drag it takes (on entering or moving over it) and the drop.
  ZONE_TOOK='[文件传输][拖放]拖入接受'
  DROP_TOOK='[文件传输][拖放]放下接受'

  # hover_until <x> <y> <answer> [page line]: the dragging pointer to (x, y) in A's main window,
  # moved a pixel to and fro there until the view answers <answer> ("copy" or "none") anew (every
  # answer the source receives, "status ...") and, when given, the page logs that line once more.
  # The view's answers tell apart a view that answers nothing at all (the drag is stuck between the
  # source, the shell and the web view) from a page that refuses the drag at that point (it answers
  # "none": the point lies on no zone that takes it, or the zone is switched off): the first is said
  # and the pointer leaves the view and enters again, as a user would, after 15 s of silence; the
  # second is said with a screenshot of the window as it is.
  hover_until() {
    local main before page_before statuses deadline=$((SECONDS + 90)) reenter=$((SECONDS + 15)) refusals=0
    main=$(window_of A "$MAIN")
    [[ -n $main ]] || fail "A's main window not mapped"
    before=$(times_reported "status $3")
    page_before=$(count A "${4:-no line}")
    statuses=$(grep -c '^status ' "$source_log")
    until (($(times_reported "status $3") > before)) && { [[ -z ${4:-} ]] || (($(count A "$4") > page_before)); }; do
      ((SECONDS < deadline)) || fail "the view never answered $3${4:+ with the page line $4} at ($1, $2)"
      if ((SECONDS >= reenter)); then
        if (($(grep -c '^status ' "$source_log") == statuses)); then
          say "the view answered nothing for 15 s: the pointer leaves it and enters again"
          DISPLAY=$dispA xdotool mousemove 1800 60 sleep 0.5 mousemove 1790 70 sleep 0.5
        elif [[ $3 != none ]] && ((refusals++ == 0)); then
          say "the page answered only none at ($1, $2) for 15 s: it refuses the drag there (screenshots refused-at-$1-$2)"
          shots "refused-at-$1-$2"
        fi
        statuses=$(grep -c '^status ' "$source_log")
        reenter=$((SECONDS + 15))
      fi
      DISPLAY=$dispA xdotool mousemove --window "$main" "$1" "$2" sleep 0.1 mousemove --window "$main" $(($1 + 2)) $(($2 + 1)) sleep 0.1
    done
  }

  # Off the zone: a drag over the zone (it takes it) and on to the folder path beside it (refused there).
  offname="not-this-one.bin"
  head -c 40000 /dev/urandom >"$work/A/home/outbox/$offname"
  start_source "$work/A/home/outbox/$offname"
  begin_drag
  hover_until "$zoneX" "$zoneY" copy "$ZONE_TOOK"
  hover_until "$offX" "$offY" none
  DISPLAY=$dispA xdotool mouseup 1
  wait_for 60 "the drop off the zone ended" reported "drag-end refused"
  # Nothing else came of it: WebKit was not asked to open the file either, nor the page given a drop.
  logged A 'navigation refused' && fail "the drop beside the zone made the view try to open the file"
  logged A "$DROP_TOOK" && fail "the page took a drop beside the zone"
  say "a drop beside the zone refused"
  shots off-zone

  # On the zone.
  start_source "$sent"
  begin_drag
  hover_until "$zoneX" "$zoneY" copy "$ZONE_TOOK"
  DISPLAY=$dispA xdotool mouseup 1
  wait_for 60 "the drop on the zone taken" reported "drag-end accepted"
  wait_for 60 "the page's zone taking the drop" logged A "$DROP_TOOK"
  say "dropped $sent"
  rig_forget "$churn_pid"
  kill "$churn_pid" 2>/dev/null
  wait "$churn_pid" 2>/dev/null
fi

# ---- on B, and in both histories ---------------------------------------------------------------
wait_for 120 "the file on B, byte-identical" arrived
say "arrived on B"

# store_has <host> <peer id> <direction> <status> <path>: the host's history with the peer holds
# exactly one record, of the file by that name, size, direction, status and path.
store_has() {
  node -e '
    const [file, name, size, direction, status, path] = process.argv.slice(1);
    const records = JSON.parse(require("fs").readFileSync(file, "utf8"));
    const ok = records.length === 1 && records.every((r) => r.name === name && String(r.size_bytes) === size &&
      r.direction === direction && r.status === status && r.path === path);
    process.exit(ok ? 0 : 1);
  ' "$work/$1/home/.Orvantis_Screen/file_transfer_history/$2.json" "$name" "$(stat -c %s "$sent")" "$3" "$4" "$5"
}
wait_for 60 "A's history store: sent to B" store_has A "$idB" send sent "$sent"
wait_for 60 "B's history store: received from A" store_has B "$idA" receive received "$received"

wait_for 60 "A's history view showing the sent file" page_shows A "$name" Sent
wait_for 60 "B's history view showing the received file" page_shows B "$name" Received
shots done
if [[ $scenario == drop ]]; then
  # Only the file dropped on the zone went: B's folder holds it alone (each store one record, above).
  [[ $(ls -A "$work/B/home/Downloads") == "$name" ]] || fail "B's folder holds more: $(ls -A "$work/B/home/Downloads")"
  grep -qF "$offname" "$work/A/page.txt" && fail "A's page lists the file dropped beside the zone"
  # The view stayed on the page (its text above is the page's), and its title never named a file:
  # WebKit's own attempt to open the dropped file, if any, is refused by the shell.
  grep -qF "$name" "$work/A/titles.log" && fail "A's view opened the dropped file"
fi
rig_alive
say "screenshots in $artifacts"
echo "PASS: a file from A's queue ($scenario) reached B and both histories"
exit 0
