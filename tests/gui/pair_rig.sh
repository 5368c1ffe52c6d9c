# Sourced by the two-computer GUI runs (pair_e2e.sh, file_transfer_e2e.sh): the real application
# with the built interface runs twice, each in a network namespace of its own (A 10.214.x.1,
# B 10.214.x.2 on one veth pair) with its own X server, session bus, HOME and runtime folder, and
# is driven only through its windows (xdotool).
# The sourcing script sets exe, ui_dir, artifacts and rig_name, then calls:
#   rig_start   checks (exit 77 when something is missing), namespaces, displays, both applications,
#               and the controls' places (the same build laid out in a browser at the windows' sizes)
#   rig_scan    consent, the home page's cross-screen tab and scanning on both, until each hears the other
#   rig_pair <trust: true|false>
#               A connects to B's row, B accepts in its confirmation window (trusting A or not)
#   rig_quit, rig_restart, rig_move <host> ...
#               a host's program quits through its tray, starts again, or its link changes address
# Every wait polls an observable fact against a deadline. Screenshots go to the artifacts folder.
# On a failure the rig shows both applications' last lines, after calling $rig_fail_hook if set.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../support/wait_for.sh"

MAIN='^Orvantis-Vuzozuzer$'
CONFIRM='^Connection Request$'
pids=()
locate_pid=""
work=""
nsA="" nsB=""

say() { echo "[$rig_name] ${SECONDS}s $*"; }

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [[ -n "$nsA" ]] && ip netns del "$nsA" 2>/dev/null
  [[ -n "$nsB" ]] && ip netns del "$nsB" 2>/dev/null
  [[ -n "$work" ]] && rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  [[ -n "${rig_fail_hook:-}" ]] && $rig_fail_hook
  shots final
  for h in A B; do
    # The windows each display shows (a dialog over the page keeps the keyboard from it), and the focus.
    (
      export DISPLAY=$(disp_of "$h")
      echo "--- windows of $h (focus $(xdotool getwindowfocus 2>/dev/null)) ---"
      for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
        pid=$(xdotool getwindowpid "$id" 2>/dev/null)
        echo "$id \"$(xdotool getwindowname "$id" 2>/dev/null)\" $(xdotool getwindowgeometry "$id" 2>/dev/null | tail -2 | tr -s ' \n' ' ')" \
          "pid ${pid:-?} $( [[ -n $pid ]] && ps -o comm= -p "$pid")"
      done
    )
  done
  for h in A B; do
    echo "--- application $h (last lines) ---"
    tail -30 "$work/$h/app.log" 2>/dev/null
    # The whole log and the page text last copied stay with the screenshots.
    cp "$work/$h/app.log" "$artifacts/failed-$h-app.log" 2>/dev/null
    cp "$work/$h/page.txt" "$artifacts/failed-$h-page.txt" 2>/dev/null
  done
  exit 1
}

disp_of() { [[ $1 == A ]] && echo "$dispA" || echo "$dispB"; }
ns_of() { [[ $1 == A ]] && echo "$nsA" || echo "$nsB"; }
window_of() { DISPLAY=$(disp_of "$1") xdotool search --onlyvisible --name "$2" 2>/dev/null | head -1; }
main_mapped() { [[ -n $(window_of "$1" "$MAIN") ]]; }
confirm_mapped() { [[ -n $(window_of "$1" "$CONFIRM") ]]; }
logged() { grep -qF -- "$2" "$work/$1/app.log"; }
count() { grep -cF -- "$2" "$work/$1/app.log"; }
at_least() { (($(count "$1" "$2") >= $3)); }
scanning() { ip netns exec "$(ns_of "$1")" ss -Hunl 'sport = :7654' | grep -q 7654; }
home_of() { echo "$work/$1/home"; }
device_id_of() { cat "$work/$1/home/.Orvantis_Screen/device_id"; }

# click <host> <window name pattern> <x> <y>: a pointer click at window coordinates.
click() {
  local win
  win=$(window_of "$1" "$2")
  [[ -n "$win" ]] || fail "window $2 of $1 not mapped"
  DISPLAY=$(disp_of "$1") xdotool mousemove --window "$win" "$3" "$4" click 1 || fail "click on $1"
}

# shots <label>: every mapped window of both computers.
shots() {
  local h name win
  for h in A B; do
    for name in main:"$MAIN" confirm:"$CONFIRM"; do
      win=$(window_of "$h" "${name#*:}")
      [[ -n "$win" ]] && DISPLAY=$(disp_of "$h") timeout 20 import -window "$win" "$artifacts/$1-$h-${name%%:*}.png" 2>/dev/null
    done
  done
}

# target <name>: "x y" of a control, window coordinates.
target() { node -e 'const t = JSON.parse(process.argv[1])[process.argv[2]]; console.log(t[0] + " " + t[1]);' "$targets" "$1"; }

history_file() { cat "$work/$1/home/.Orvantis_Screen/rdp_history.json" 2>/dev/null; }
# history_has <host> <device id> <type> <trusted>: a connection record of that device, type and trust.
history_has() {
  history_file "$1" | node -e '
    const [id, type, trusted] = process.argv.slice(1);
    const list = JSON.parse(require("fs").readFileSync(0, "utf8"));
    process.exit(list.some((r) => r.device_id === id && r.connection_type === type && String(r.trusted) === trusted) ? 0 : 1);
  ' "$2" "$3" "$4"
}

start_host() {
  local h=$1 ns=$2 display=$3
  mkdir -p "$work/$h/home" "$work/$h/run"
  chmod 700 "$work/$h/run"
  ip netns exec "$ns" env DISPLAY="$display" HOME="$work/$h/home" XDG_RUNTIME_DIR="$work/$h/run" \
    XDG_CONFIG_HOME="$work/$h/home/.config" XDG_DATA_HOME="$work/$h/home/.local/share" \
    ORVANTIS_TEST_TITLE_LOG="$work/$h/titles.log" NO_AT_BRIDGE=1 LANG=en_US.UTF-8 LC_ALL= LANGUAGE= \
    dbus-run-session -- sh -c 'printf "%s" "$DBUS_SESSION_BUS_ADDRESS" >"$0" && exec "$@"' "$work/$h/bus" "$exe" \
    >"$work/$h/app.log" 2>&1 &
  pids+=($!)
  eval "pid$h=$!"
}

rig_start() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: network namespaces need root"
    exit 77
  fi
  local tool
  for tool in ip Xvfb xdotool import dbus-run-session node ss "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
  done
  [[ -f "$ui_dir/dist/browser/index.html" ]] || { echo "SKIP: interface not built"; exit 77; }

  # Namespaces left by an earlier run that was killed (its process is gone).
  local stale
  for stale in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^oe2e[AB]-[0-9]+$'); do
    kill -0 "${stale#*-}" 2>/dev/null || ip netns del "$stale" 2>/dev/null
  done

  mkdir -p "$artifacts"
  rm -f "$artifacts"/*.png "$artifacts"/failed-*
  work=$(mktemp -d /tmp/orvt-e2e-XXXXXX)
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  local tag=$$
  nsA="oe2eA-$tag" nsB="oe2eB-$tag"
  vethA="oe2a$tag" vethB="oe2b$tag"
  local vA=$vethA vB=$vethB
  local subnet=$((tag % 200 + 20))
  addrA="10.214.$subnet.1" addrB="10.214.$subnet.2"

  # Where to click: the same build laid out at the windows' sizes (while the applications start).
  # A cold browser on a machine loaded several times over can take minutes for it.
  (cd "$ui_dir" && UI_DIST_DIR="$ui_dir/dist/browser" timeout 240 node tests/browser/locate-targets.mjs \
    >"$work/targets.json" 2>"$work/targets.log") &
  locate_pid=$!
  pids+=("$locate_pid")

  # Two computers on one link.
  ip netns add "$nsA" || fail "netns $nsA"
  ip netns add "$nsB" || fail "netns $nsB"
  ip -n "$nsA" link set lo up
  ip -n "$nsB" link set lo up
  ip -n "$nsA" link add "$vA" type veth peer name "$vB" netns "$nsB" || fail "veth"
  ip -n "$nsA" addr add "$addrA/24" dev "$vA"
  ip -n "$nsB" addr add "$addrB/24" dev "$vB"
  ip -n "$nsA" link set "$vA" up
  ip -n "$nsB" link set "$vB" up
  # Announcements also go to 255.255.255.255, which needs a route.
  ip -n "$nsA" route add default dev "$vA"
  ip -n "$nsB" route add default dev "$vB"

  start_xvfb 1920x1080x24 "$work" || fail "no free X display"
  pids+=("$xvfb_pid")
  dispA=$display
  start_xvfb 1920x1080x24 "$work" || fail "no free X display"
  pids+=("$xvfb_pid")
  dispB=$display
  say "A: $nsA $addrA $dispA; B: $nsB $addrB $dispB"
  start_host A "$nsA" "$dispA"
  start_host B "$nsB" "$dispB"

  wait "$locate_pid" || { cat "$work/targets.log"; fail "could not lay out the interface to find the controls"; }
  targets=$(cat "$work/targets.json")
  say "targets $targets"
}

rig_scan() {
  local h attempt deadline todo agreeX agreeY tabX tabY scanX scanY
  read -r agreeX agreeY <<<"$(target agree)"
  read -r tabX tabY <<<"$(target crossTab)"
  read -r scanX scanY <<<"$(target scanStart)"
  for h in A B; do
    wait_for 60 "main window of $h" main_mapped "$h"
    # The splash reports that the language service is ready just before it leads on.
    wait_for 30 "splash of $h done" logged "$h" '语言服务初始化完成'
  done
  say "both splash screens done"
  shots start
  for attempt in 1 2 3 4; do
    scanning A && scanning B && break
    sleep 0.8
    todo=()
    for h in A B; do scanning "$h" || todo+=("$h"); done
    for h in "${todo[@]}"; do click "$h" "$MAIN" "$agreeX" "$agreeY"; done
    sleep 0.8
    for h in "${todo[@]}"; do click "$h" "$MAIN" "$tabX" "$tabY"; done
    sleep 1.2
    for h in "${todo[@]}"; do scanning "$h" || click "$h" "$MAIN" "$scanX" "$scanY"; done
    deadline=$((SECONDS + 3))
    while ((SECONDS < deadline)) && ! { scanning A && scanning B; }; do sleep 0.1; done
  done
  scanning A || fail "A never started scanning"
  scanning B || fail "B never started scanning"
  say "both scanning"

  idA=$(device_id_of A)
  idB=$(device_id_of B)
  [[ -n "$idA" && -n "$idB" && "$idA" != "$idB" ]] || fail "device identities"
  # Each page merged the other's announcement (the state service logs every cross-screen event).
  wait_for 20 "A hearing B" logged A "\"device_id\":\"$idB\""
  wait_for 20 "B hearing A" logged B "\"device_id\":\"$idA\""
  say "both hear each other"
}

rig_pair() {
  local trust=$1 connectX connectY acceptX acceptY trustX trustY
  read -r connectX connectY <<<"$(target connect)"
  read -r acceptX acceptY <<<"$(target accept)"
  read -r trustX trustY <<<"$(target trust)"
  click A "$MAIN" "$connectX" "$connectY"
  wait_for 20 "A's request sent" logged A '[跨屏配对][发起方][请求-发送]'
  wait_for 20 "B's confirmation window" confirm_mapped B
  # The request reaches both of B's pages 300 ms after the window shows (B's main page logs it).
  wait_for 20 "the request reaching B's pages" logged B '"automatic":false'
  say "B shows the request"
  sleep 1
  shots request
  if [[ $trust == true ]]; then
    click B "$CONFIRM" "$trustX" "$trustY"
    sleep 0.3
  fi
  click B "$CONFIRM" "$acceptX" "$acceptY"
  wait_for 20 "B's confirmation window hidden" bash -c "! DISPLAY=$dispB xdotool search --onlyvisible --name '$CONFIRM'"
  wait_for 20 "A's page took the confirmation" logged A '[跨屏配对][发起方][接受-接收]'
  wait_for 20 "A's active history record of B" history_has A "$idB" active false
  wait_for 20 "B's passive history record of A" history_has B "$idA" passive "$trust"
  say "paired"
}

# rig_quit <host>: Quit in the host's tray menu (the program's own end, as a user quits it), then
# waits for the process to end; rig_restart <host> starts it again with the same home.
rig_quit() {
  local h=$1 ns layout owner id name
  ns=$(ns_of "$h")
  on_bus() { ip netns exec "$ns" env DBUS_SESSION_BUS_ADDRESS="$(cat "$work/$h/bus")" gdbus call --session "$@"; }
  local menu=/org/ayatana/NotificationItem/orvantis_screen/Menu
  find_quit() {
    for name in $(on_bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
      layout=$(on_bus --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout \
        'int32 0' 'int32 -1' '@as []' 2>/dev/null) || continue
      owner=$name
      id=$(grep -o "([0-9]*, {'label': <'Quit'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')
      [[ -n $id ]] && return 0
    done
    return 1
  }
  wait_for 30 "$h's tray menu" find_quit
  # The click ends the process, so its reply may be lost.
  on_bus --dest "$owner" --object-path "$menu" --method com.canonical.dbusmenu.Event "int32 $id" 'clicked' \
    '<int32 0>' 'uint32 0' >/dev/null 2>&1
  local pid
  pid=$(eval echo "\$pid$h")
  wait_for 30 "$h's program ended" bash -c "! kill -0 $pid 2>/dev/null"
  wait "$pid" 2>/dev/null
  local kept=()
  for name in "${pids[@]}"; do [[ $name == "$pid" ]] || kept+=("$name"); done
  pids=("${kept[@]}")
  say "$h quit"
}

rig_restart() {
  local h=$1
  mv "$work/$h/app.log" "$work/$h/app-before-quit.log"
  start_host "$h" "$(ns_of "$h")" "$(disp_of "$h")"
  wait_for 60 "main window of $h again" main_mapped "$h"
  say "$h started again"
}

# rig_move <host> <address>: the host's link takes another address of the same network in place of
# its own (with the host's program stopped, as a computer that comes back on another address).
rig_move() {
  local h=$1 new=$2 ns dev old
  ns=$(ns_of "$h")
  if [[ $h == A ]]; then dev=$vethA old=$addrA; else dev=$vethB old=$addrB; fi
  # Removed first: a second address of the subnet goes with the first one when that is removed.
  ip -n "$ns" addr del "$old/24" dev "$dev" || fail "removing $old from $h"
  ip -n "$ns" addr add "$new/24" dev "$dev" || fail "address $new for $h"
  ip -n "$ns" route replace default dev "$dev" || fail "default route of $h"
  if [[ $h == A ]]; then addrA=$new; else addrB=$new; fi
  say "$h moved from $old to $new"
}

# rig_alive: every process the rig started still runs.
rig_alive() {
  local pid
  for pid in "${pids[@]}"; do
    [[ $pid == "$locate_pid" ]] && continue
    kill -0 "$pid" 2>/dev/null || fail "a process ended early"
  done
}
