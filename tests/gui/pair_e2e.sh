#!/usr/bin/env bash
# Two computers pair through the interface itself (the rig: pair_rig.sh): consent, the home page's
# cross-screen tab, start scanning; A connects to B's row, B trusts A and accepts in its
# confirmation window. Done when A holds an "active" and B a trusted "passive" history record of
# the other and A's page took the confirmation; then A disconnects and asks again, and B's main
# page accepts by trust while its confirmation view drops the request.
#   pair_e2e.sh <executable> <ui folder> [artifacts folder]
# Screenshots of every window go to the artifacts folder. Exit 0 pass, 1 fail, 77 skipped.
exe=$(readlink -f "$1")
ui_dir=$(readlink -f "$2")
artifacts=${3:-$(dirname "$exe")/test-artifacts/pair-e2e}
rig_name=pair-e2e
source "$(dirname "$0")/pair_rig.sh"

rig_start
rig_scan
sleep 0.5
shots scanning
rig_pair true
sleep 1
shots connected

# ---- A disconnects and asks again: B's main page accepts by trust, the window view drops it ----
read -r disconnectX disconnectY <<<"$(target disconnect)"
read -r againX againY <<<"$(target connectAgain)"
click A "$MAIN" "$disconnectX" "$disconnectY"
wait_for 20 "A's local disconnect" logged A '"local_disconnect"'
wait_for 20 "B told of the peer's disconnect" logged B '"peer_disconnect"'
sleep 1
shots disconnected
click A "$MAIN" "$againX" "$againY"
wait_for 20 "A's second request sent" at_least A '[跨屏配对][发起方][请求-发送]' 2
wait_for 20 "B's main page accepting by trust" logged B '[跨屏配对][接收方][接受-发送]'
wait_for 20 "A's page took the second confirmation" at_least A '[跨屏配对][发起方][接受-接收]' 2
wait_for 20 "B's confirmation view told of its hidden window" \
  logged B '[跨屏配对][确认窗口]请求已在别处处理，停止倒计时: window hidden'
confirm_mapped B && fail "B's confirmation window still shown"
say "paired again by trust"
sleep 1
shots trusted
rig_alive
say "screenshots in $artifacts"
echo "PASS: pair through the interface"
exit 0
