#!/usr/bin/env bash
# Runs one GUI scenario against the real executable on a private X server and session bus, with
# a private HOME and XDG_RUNTIME_DIR. Every wait polls an observable fact against a deadline.
#   gui_test.sh <scenario> <executable>
# GUI_KEEP_WORK=1 keeps the private folder (logs, titles) for a look after the run.
set -uo pipefail

scenario=$1
exe=$(readlink -f "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/xvfb.sh"
source "$source_dir/tests/support/wait_for.sh"
source "$source_dir/tests/support/xwin.sh"

if [[ -z "${GUI_TEST_INNER:-}" ]]; then
  work=$(mktemp -d /tmp/orvt-gui-XXXXXX)
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  # A display number nobody uses.
  if ! start_xvfb 1920x1080x24 "$work"; then
    echo "no free X display" >&2
    exit 1
  fi
  # The shell under memcheck runs many times slower than on its own.
  limit=240
  [[ $scenario == late-answer ]] && limit=1500
  GUI_TEST_INNER=1 WORK="$work" DISPLAY="$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
    ORVANTIS_TEST_TITLE_LOG="$work/titles.log" NO_AT_BRIDGE=1 \
    timeout $limit dbus-run-session -- bash "$0" "$scenario" "$exe" 2> >(grep -v "dbus-daemon" >&2)
  rc=$?
  kill $xvfb_pid 2>/dev/null
  wait $xvfb_pid 2>/dev/null
  if [[ $rc -ne 0 ]]; then
    echo "--- application output ---"
    cat "$work/app.log" 2>/dev/null | tail -40
    echo "--- titles ---"
    cat "$work/titles.log" 2>/dev/null
  fi
  # GUI_ARTIFACTS_DIR, when set, receives this run's logs (the application's, the titles, memcheck's).
  if [[ -n "${GUI_ARTIFACTS_DIR:-}" ]] && mkdir -p "$GUI_ARTIFACTS_DIR"; then
    rm -f "$GUI_ARTIFACTS_DIR"/*.log
    cp "$work"/*.log "$GUI_ARTIFACTS_DIR/" 2>/dev/null
  fi
  # The web view's helper processes may still be writing their caches for a moment.
  if [[ -z "${GUI_KEEP_WORK:-}" ]]; then
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
  fi
  exit $rc
fi

# ---- inside the private session -----------------------------------------------------------------
touch "$ORVANTIS_TEST_TITLE_LOG"
app_pid=""

fail() {
  echo "FAIL: $*" >&2
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null
  exit 1
}

start_app() {
  "$exe" "$@" >>"$WORK/app.log" 2>&1 &
  app_pid=$!
}

title_seen() { grep -qF -- "$1" "$ORVANTIS_TEST_TITLE_LOG"; }
main_window() { x_window '^Orvantis-Vuzozuzer$'; }
main_mapped() { x_mapped '^Orvantis-Vuzozuzer$'; }
main_unmapped() { ! main_mapped; }
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }

READY_MAIN=$'main\tready:main:invoke-rejected:Command fixture_no_such_command not found:file-url-refused'
READY_PAIR=$'pair-confirm\tready:pair-confirm:invoke-rejected:Command fixture_no_such_command not found:file-url-'

menu_owner=""
find_menu() {
  local n
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    if gdbus call --session --dest "$n" --object-path /org/ayatana/NotificationItem/orvantis_screen/Menu \
      --method com.canonical.dbusmenu.GetLayout 'int32 0' 'int32 -1' '@as []' >"$WORK/layout" 2>/dev/null; then
      menu_owner=$n
      return 0
    fi
  done
  return 1
}
menu_id() { grep -o "([0-9]*, {'label': <'$1'>" "$WORK/layout" | grep -o '^([0-9]*' | tr -d '('; }
click() {
  local id
  id=$(menu_id "$1")
  [[ -n "$id" ]] || fail "tray item $1 missing"
  local out
  out=$(gdbus call --session --dest "$menu_owner" --object-path /org/ayatana/NotificationItem/orvantis_screen/Menu \
    --method com.canonical.dbusmenu.Event "int32 $id" 'clicked' '<int32 0>' 'uint32 0' 2>&1) && return 0
  # A click that ends or restarts the process may lose its reply; the caller checks the outcome.
  [[ "${2:-}" == ends-process && "$out" == *NoReply* ]] && return 0
  fail "clicking $1: $out"
}

case "$scenario" in
  page)
    # The fixture page loads in both windows, gets the bridge with its window label, an invoke of
    # an unknown command is rejected with the dispatcher's text, and a file URL is refused.
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "pair-confirm page ready" title_seen "$READY_PAIR"
    grep -qF $'pair-confirm\tready:pair-confirm:invoke-rejected:Command fixture_no_such_command not found:file-url-refused' \
      "$ORVANTIS_TEST_TITLE_LOG" || fail "pair-confirm reached a plugin it is not granted"
    wait_for 30 "main window mapped" main_mapped
    x_mapped '^Connection Request$' && fail "pair-confirm shown at start"
    grep -q 'background=false' "$HOME/.Orvantis_Screen/log.json" || fail "log lacks the start-up decision"
    [[ $(stat -c %a "$HOME/.Orvantis_Screen/log.json") == 600 ]] || fail "log file mode"
    sock=$(ls "$XDG_RUNTIME_DIR"/*.sock)
    [[ $(stat -c %a "$sock") == 600 ]] || fail "single-instance socket mode"
    # The web view keeps its storage in folders only the user can enter.
    for dir in "$XDG_DATA_HOME/$(basename "$exe")" "$XDG_CACHE_HOME/$(basename "$exe")"; do
      [[ -d "$dir" ]] || fail "web storage folder $dir missing"
      [[ $(stat -c %a "$dir") == 700 ]] || fail "web storage folder $dir mode $(stat -c %a "$dir")"
    done
    # Chinese, Japanese and Korean samples drawn with the interface's font stack: no glyph is the
    # missing-glyph box.
    stack() { grep -o 'body{font-family:[^;}]*' "$source_dir/ui/src/index.html" | head -1 | sed 's/^body{font-family://; s/, */,/g'; }
    fixture_stack() { grep -o 'font-family: [^;]*' "$source_dir/tests/fixtures/ui/fixture.css" | head -1 | sed 's/^font-family: //; s/, */,/g'; }
    [[ "$(stack)" == "$(fixture_stack)" ]] || fail "the fixture's font stack differs from the interface's: $(fixture_stack) / $(stack)"
    wait_for 30 "glyph probe" grep -q $'^main\tglyphs:' "$ORVANTIS_TEST_TITLE_LOG"
    title_seen $'main\tglyphs:zh-CN=ok;ja-JP=ok;ko-KR=ok' || fail "glyphs missing: $(grep glyphs: "$ORVANTIS_TEST_TITLE_LOG")"
    if [[ -n "${GUI_SCREENSHOT_DIR:-}" ]]; then
      win=$(main_window)
      drawn() {
        timeout 20 import -window "$win" "$GUI_SCREENSHOT_DIR/fixture-glyphs.png" 2>/dev/null &&
          awk -v s="$(convert "$GUI_SCREENSHOT_DIR/fixture-glyphs.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)" \
            'BEGIN { exit !(s > 0.02) }'
      }
      wait_for 30 "the fixture page drawn" drawn
    fi
    kill "$app_pid"
    ;;
  tray)
    # Background start keeps main unmapped; Open shows it; Version sends WindowActive "settings"
    # to the page; Quit ends the process with 0.
    start_app 'verandelmervid://open?Background=1'
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    # Both pages listen before anything is sent to them.
    wait_for 30 "pair-confirm page ready" title_seen "$READY_PAIR"
    main_unmapped || fail "main mapped on a background start"
    grep -q 'initial window display was cancelled' "$HOME/.Orvantis_Screen/log.json" || fail "background log line"
    wait_for 30 "tray menu on the bus" find_menu
    # The item has no title (nor the program's name in its place).
    item_title=$(gdbus call --session --dest "$menu_owner" --object-path /org/ayatana/NotificationItem/orvantis_screen \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title) || fail "reading the item's title"
    [[ "$item_title" == "(<''>,)" ]] || fail "tray item title: $item_title"
    for item in Quit Open Version; do [[ -n $(menu_id $item) ]] || fail "menu item $item"; done
    grep -o "'label': <'[A-Za-z]*'>" "$WORK/layout" | tr '\n' ' ' | grep -q "Quit.*Open.*Version" || fail "menu order"
    click Open
    wait_for 30 "main mapped after Open" main_mapped
    click Version
    wait_for 30 "notify reached main" title_seen $'main\tnotify:WindowActive:"settings"'
    wait_for 30 "notify reached pair-confirm" title_seen $'pair-confirm\tnotify:WindowActive:"settings"'
    click Quit ends-process
    wait_for 30 "process end after Quit" app_ended
    wait "$app_pid"
    rc=$?
    [[ $rc -eq 0 ]] || fail "Quit ended with $rc"
    ;;
  restart)
    # The interface's restart request ends this run and starts the application anew in place:
    # the page loads again and the tray comes back; Quit then ends it with 0.
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "tray menu on the bus" find_menu
    click Version
    wait_for 30 "first notify" title_seen $'main\tnotify:WindowActive:"settings"'
    click Version ends-process
    wait_for 30 "restart logged" grep -q '\]: restarting' "$HOME/.Orvantis_Screen/log.json"
    ready_twice() { [[ $(grep -cF -- "$READY_MAIN" "$ORVANTIS_TEST_TITLE_LOG") -ge 2 ]]; }
    wait_for 60 "main page ready after the restart" ready_twice
    wait_for 30 "main mapped after the restart" main_mapped
    kill -0 "$app_pid" || fail "the restarted application is not running"
    old_owner=$menu_owner
    new_menu() { find_menu && [[ "$menu_owner" != "$old_owner" ]]; }
    wait_for 30 "tray menu of the new run" new_menu
    click Quit ends-process
    wait_for 30 "process end after Quit" app_ended
    wait "$app_pid"
    rc=$?
    [[ $rc -eq 0 ]] || fail "Quit ended with $rc"
    ;;
  second)
    # A second launch hands over and exits 0: with no link it shows main, with a background link
    # it hides main; one whose link is too long for the channel ends with an error.
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "main mapped" main_mapped
    timeout 30 "$exe" 'VERANDELMERVID://x/?a=b&background=1' >>"$WORK/second.log" 2>&1 || fail "second launch exit code"
    wait_for 30 "main hidden by a background link" main_unmapped
    timeout 30 "$exe" >>"$WORK/second.log" 2>&1 || fail "second launch exit code"
    wait_for 30 "main shown by a second launch" main_mapped
    kill -0 "$app_pid" || fail "first instance ended"
    grep -q 'single-instance args=' "$HOME/.Orvantis_Screen/log.json" || fail "single-instance log line"
    # A link too long for the channel as JSON (a backslash takes two bytes, a control character
    # six; the text itself is within the system's bound for one argument): the launch ends with a
    # clear message and a non-zero status instead of running as a second copy.
    long="verandelmervid://x?q=$(head -c 120000 /dev/zero | tr '\0' '\\')$(head -c 10000 /dev/zero | tr '\0' '\001')"
    rc=0
    timeout 30 "$exe" "$long" >>"$WORK/long.log" 2>&1 || rc=$?
    [[ $rc -ne 0 && $rc -ne 124 ]] || fail "a launch with a link too long for the channel ended with $rc"
    grep -q 'Another copy of this program is running.*too long' "$WORK/long.log" ||
      fail "no clear message for the long link: $(head -c 300 "$WORK/long.log")"
    kill -0 "$app_pid" || fail "first instance ended"
    kill "$app_pid"
    ;;
  second_outside)
    # A launch by the same account on the same display from outside the desktop session (su -,
    # ssh -X, cron: no XDG_RUNTIME_DIR, so its own socket place is the data folder) finds the
    # running copy through the lock in the data folder and hands over; beside a copy that is
    # stopped it ends with the clear message within its limit. It never runs as a second copy.
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "main mapped" main_mapped
    rc=0
    env -u XDG_RUNTIME_DIR timeout 30 "$exe" 'verandelmervid://x/?background=1' >>"$WORK/outside.log" 2>&1 || rc=$?
    [[ $rc -eq 0 ]] || fail "a launch without XDG_RUNTIME_DIR ended with $rc (124: it ran as a second copy): $(tail -c 300 "$WORK/outside.log")"
    wait_for 30 "main hidden by the launch from outside the session" main_unmapped
    kill -STOP "$app_pid"
    rc=0
    env -u XDG_RUNTIME_DIR timeout 30 "$exe" >>"$WORK/stopped.log" 2>&1 || rc=$?
    kill -CONT "$app_pid"
    [[ $rc -eq 1 ]] || fail "beside a stopped copy, a launch without XDG_RUNTIME_DIR ended with $rc: $(tail -c 300 "$WORK/stopped.log")"
    grep -q 'Another copy of this program is running, and this launch could not hand it over: ' "$WORK/stopped.log" ||
      fail "no clear message beside a stopped copy: $(head -c 300 "$WORK/stopped.log")"
    kill -0 "$app_pid" || fail "first instance ended"
    kill "$app_pid"
    ;;
  messagebox)
    # A message box the page opens: dark like the interface, wide enough for its title.
    mkdir -p "$HOME/.Orvantis_Screen/i18n_cache"
    printf '{"selectedLanguage":"ko-KR"}' >"$HOME/.Orvantis_Screen/i18n_cache/settings.json"
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    dialog_mapped() { x_mapped '^Fixture notification with a title'; }
    wait_for 30 "message box shown" dialog_mapped
    dialog=$(x_window '^Fixture notification with a title')
    width=$(xdotool getwindowgeometry "$dialog" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    ((width >= 480)) || fail "message box $width px wide, narrower than its title"
    timeout 20 import -window "$dialog" "$WORK/dialog.png" || fail "message box screenshot"
    [[ -n "${GUI_SCREENSHOT_DIR:-}" ]] && cp "$WORK/dialog.png" "$GUI_SCREENSHOT_DIR/message-box.png"
    mean=$(convert "$WORK/dialog.png" -colorspace Gray -format '%[fx:mean]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m < 0.35) }' || fail "message box is light (mean $mean)"
    kill "$app_pid"
    ;;
  late-answer)
    # A bridge call answered long after WebKit let go of the message's script context (the message
    # box left open 12 s) leaves nothing behind that the JavaScript engine reads or writes once
    # freed: the shell runs under memcheck, with WebKit's allocator swapped for the system's and
    # its JIT off so that memcheck sees every access.
    command -v valgrind >/dev/null || fail "valgrind missing (bash scripts/install-deps.sh installs it)"
    mkdir -p "$HOME/.Orvantis_Screen/i18n_cache"
    printf '{"selectedLanguage":"ko-KR"}' >"$HOME/.Orvantis_Screen/i18n_cache/settings.json"
    Malloc=1 JSC_useJIT=0 valgrind --tool=memcheck --error-limit=no --num-callers=40 \
      --log-file="$WORK/memcheck.log" "$exe" >>"$WORK/app.log" 2>&1 &
    app_pid=$!
    wait_for 900 "main page ready under memcheck" title_seen "$READY_MAIN"
    dialog_mapped() { x_mapped '^Fixture notification with a title'; }
    wait_for 300 "message box shown" dialog_mapped
    sleep 12
    dialog=$(x_window '^Fixture notification with a title')
    close_box() { xdotool windowfocus --sync "$dialog" key Return && sleep 2 && ! dialog_mapped; }
    wait_for 300 "message box closed" close_box
    wait_for 300 "the page answered" title_seen $'main\tmessage:closed'
    # WebKit's own timer lets go of its contexts a while later: that teardown is watched too.
    sleep 30
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null
    app_pid=""
    # Every invalid read or write whose own stack (the lines before its "Address" line) runs in the
    # JavaScript engine, shown whole; others (the loader's word-wise string reads) are not this
    # test's matter.
    grep -q 'ERROR SUMMARY' "$WORK/memcheck.log" || fail "memcheck never finished its report"
    bad=$(awk '/== Invalid (read|write)/ { block = $0; access = 1; engine = 0; next }
               block == "" { next }
               /^==[0-9]+== $/ { if (engine) print block; block = ""; next }
               access && /== +Address / { access = 0 }
               access && /javascriptcoregtk/ { engine = 1 }
               { block = block "\n" $0 }' "$WORK/memcheck.log")
    [[ -z $bad ]] || fail "memcheck: freed memory touched in the JavaScript engine (the whole of memcheck.log is kept with the logs):
$(head -c 6000 <<<"$bad")"
    ;;
  firstpaint)
    # From the moment the main window maps, every frame is dark: the window and the web view paint
    # the page's background before the page has loaded.
    start_app
    wait_for 60 "main mapped" main_mapped
    win=$(main_window)
    frames=0
    deadline=$((SECONDS + 4))
    # Four seconds of frames, and at least three however slow the machine is (on a machine loaded
    # several times over, one screenshot can take half a minute).
    while ((SECONDS < deadline || (frames < 3 && SECONDS < deadline + 120))); do
      timeout 20 import -window "$win" "$WORK/frame.png" 2>/dev/null || continue
      frames=$((frames + 1))
      # Light: any channel above 80 % brightness. The page's own white text stays far below 5 %.
      light=$(convert "$WORK/frame.png" -colorspace Gray -threshold 80% -format '%[fx:mean]' info:)
      if awk -v l="$light" 'BEGIN { exit !(l > 0.05) }'; then
        cp "$WORK/frame.png" "${GUI_SCREENSHOT_DIR:-$WORK}/light-frame.png" 2>/dev/null
        fail "frame $frames is light ($light of its pixels)"
      fi
    done
    ((frames >= 3)) || fail "only $frames frames captured"
    kill "$app_pid"
    ;;
  deeplink)
    # The desktop entry `make run` installs: xdg-open hands links to the running instance, both
    # with no known desktop (the generic path reads the Exec line itself) and with GNOME (gio).
    bash "$source_dir/scripts/install-desktop.sh" "$exe" >/dev/null || fail "install-desktop.sh"
    grep -qx "Exec=$exe %u" "$XDG_DATA_HOME/applications/orvantis-screen.desktop" || fail "Exec line: $(grep ^Exec= "$XDG_DATA_HOME/applications/orvantis-screen.desktop")"
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "main mapped" main_mapped
    open_link() { timeout 30 env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID "$@" >>"$WORK/xdg-open.log" 2>&1; }
    open_link xdg-open 'verandelmervid://open?background=1' || fail "generic xdg-open: $(tail -3 "$WORK/xdg-open.log")"
    wait_for 30 "main hidden by a background link (generic)" main_unmapped
    open_link xdg-open 'verandelmervid://open' || fail "generic xdg-open"
    wait_for 30 "main shown by a link (generic)" main_mapped
    open_link XDG_CURRENT_DESKTOP=GNOME xdg-open 'verandelmervid://open?background=1' || fail "xdg-open under GNOME: $(tail -3 "$WORK/xdg-open.log")"
    wait_for 30 "main hidden by a background link (GNOME)" main_unmapped
    # A program path that needs quoting is quoted, and the desktop's launcher reads it.
    mkdir -p "$WORK/with space"
    cp "$exe" "$WORK/with space/orvantis screen"
    bash "$source_dir/scripts/install-desktop.sh" "$WORK/with space/orvantis screen" >/dev/null || fail "install-desktop.sh"
    grep -qxF "Exec=\"$WORK/with space/orvantis screen\" %u" "$XDG_DATA_HOME/applications/orvantis-screen.desktop" ||
      fail "quoted Exec line: $(grep ^Exec= "$XDG_DATA_HOME/applications/orvantis-screen.desktop")"
    open_link XDG_CURRENT_DESKTOP=GNOME xdg-open 'verandelmervid://open' || fail "xdg-open under GNOME"
    wait_for 30 "main shown by a link (GNOME, quoted path)" main_mapped
    grep -q 'verandelmervid://open?background=1' "$HOME/.Orvantis_Screen/log.json" || fail "link not in the log"
    kill -0 "$app_pid" || fail "the instance ended"
    kill "$app_pid"
    ;;
  languages)
    # The real interface in Chinese, Japanese and Korean: one screenshot each (kept in
    # GUI_SCREENSHOT_DIR when set); the glyphs themselves are checked by the page scenario.
    for lang in zh-CN ja-JP ko-KR; do
      mkdir -p "$HOME/.Orvantis_Screen/i18n_cache"
      printf '{"selectedLanguage":"%s"}' "$lang" >"$HOME/.Orvantis_Screen/i18n_cache/settings.json"
      start_app
      wait_for 60 "main mapped ($lang)" main_mapped
      # The window is looked up at each try: a first look may still find the one that is going.
      shot() {
        win=$(main_window)
        [[ -n $win ]] || return 1
        timeout 20 import -window "$win" "$WORK/$lang.png" 2>/dev/null || return 1
        local sd
        sd=$(convert "$WORK/$lang.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
        awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }'
      }
      wait_for 60 "the interface drawn ($lang)" shot
      sleep 1
      timeout 20 import -window "$win" "$WORK/$lang.png"
      [[ -n "${GUI_SCREENSHOT_DIR:-}" ]] && cp "$WORK/$lang.png" "$GUI_SCREENSHOT_DIR/interface-$lang.png"
      kill "$app_pid"
      wait "$app_pid" 2>/dev/null
      wait_for 30 "main gone ($lang)" main_unmapped
    done
    app_pid=""
    ;;
  hidden)
    # A page learns that the shell hid its window: hiding main (a background link from a second
    # launch) turns the document hidden, showing it again turns it visible. The pair-confirm
    # view relies on this to drop a request that was settled while its window was up.
    start_app
    wait_for 60 "main page ready" title_seen "$READY_MAIN"
    wait_for 30 "main mapped" main_mapped
    timeout 30 "$exe" 'verandelmervid://open?background=1' >>"$WORK/second.log" 2>&1 || fail "second launch exit code"
    wait_for 30 "main hidden" main_unmapped
    wait_for 30 "main page told it is hidden" title_seen $'main\tvisibility:hidden'
    timeout 30 "$exe" >>"$WORK/second.log" 2>&1 || fail "second launch exit code"
    visible_again() { sed -n $'/^main\tvisibility:hidden/,$p' "$ORVANTIS_TEST_TITLE_LOG" | grep -q $'^main\tvisibility:visible'; }
    wait_for 30 "main page told it is visible again" visible_again
    kill "$app_pid"
    ;;
  screenshot)
    # The real interface paints something in main.
    start_app
    wait_for 60 "main mapped" main_mapped
    win=$(main_window)
    not_blank() {
      timeout 20 import -window "$win" "$WORK/main.png" 2>/dev/null || return 1
      local sd
      sd=$(convert "$WORK/main.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
      awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }'
    }
    wait_for 150 "a non-blank main window" not_blank
    [[ -n "${GUI_SCREENSHOT_OUT:-}" ]] && cp "$WORK/main.png" "$GUI_SCREENSHOT_OUT"
    kill "$app_pid"
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
wait "$app_pid" 2>/dev/null
echo "PASS: $scenario"
exit 0
