#!/usr/bin/env bash
# Automatic connection between two computers in their real windows (the rig: pair_rig.sh). A and B
# pair by hand, trust each other (B in its confirmation window, A with the Trust button) and each
# chooses the other for automatic connection in the session's Settings. Then:
#  1. A's user presses Disconnect in that session, made by hand: both hold automatic connection;
#     announcements go on and neither asks the other again. A connects by hand: that lifts it.
#  2. B quits (its tray's Quit) and starts again: A is told that the other computer's program
#     closed and holds nothing, and the pair connects again by itself.
#  3. A quits, comes back at another address (above B's, so now B is the side that starts) and
#     starts again: B asks which side starts for A's new address and connects by itself.
#   auto_connect_e2e.sh <executable> <ui folder> [artifacts folder]
# Screenshots of every window go to the artifacts folder. Exit 0 pass, 1 fail, 77 skipped.
exe=$(readlink -f "$1")
ui_dir=$(readlink -f "$2")
artifacts=${3:-$(dirname "$exe")/test-artifacts/auto-connect-e2e}
rig_name=auto-connect-e2e
source "$(dirname "$0")/pair_rig.sh"

REQUEST_SENT='[跨屏配对][发起方][请求-发送]'
CONFIRM_TAKEN='[跨屏配对][发起方][接受-接收]'
REJECT_SENT='[跨屏配对][接收方][拒绝-发送]'
HOLD_CHANGED='[跨屏配对][自动连接]暂停状态'
clicks() { local h=$1 name; shift; for name in "$@"; do read -r x y <<<"$(target "$name")"; click "$h" "$MAIN" "$x" "$y"; sleep 0.6; done; }
# has_credential <host> <device id>: the host's "active" record of that device carries a credential.
has_credential() {
  history_file "$1" | node -e '
    const list = JSON.parse(require("fs").readFileSync(0, "utf8"));
    process.exit(list.some((r) => r.device_id === process.argv[1] && r.connection_type === "active" && r.trust_uuid) ? 0 : 1);
  ' "$2"
}
heard_more() { (($(count "$1" "\"device_id\":\"$2\"") >= $3)); }

rig_start gdbus
rig_scan
rig_pair true
sleep 1
clicks A trustPeer
wait_for 20 "A trusting B" history_has A "$idB" passive true
wait_for 20 "B holding A's token" has_credential B "$idA"
chose() { grep -qF -- "\"$2\"" "$(home_of "$1")/.Orvantis_Screen/rdp_settings.json" 2>/dev/null; }
for h in A B; do clicks "$h" settingsTab automaticSelect automaticOption; done
wait_for 20 "A's choice of B for automatic connection" chose A "$idB"
wait_for 20 "B's choice of A for automatic connection" chose B "$idA"
say "trusted both ways, each chose the other"
shots chosen

# ---- 1. a Disconnect chosen in a session made by hand holds, both ways ----
clicks A disconnectInSettings
wait_for 20 "A's local disconnect" logged A '"local_disconnect"'
wait_for 20 "B told of the peer's disconnect" logged B '"peer_disconnect"'
requestsA=$(count A "$REQUEST_SENT")
requestsB=$(count B "$REQUEST_SENT")
heardA=$(count A "\"device_id\":\"$idB\"")
heardB=$(count B "\"device_id\":\"$idA\"")
# Announcements go on (about one a second): five more each way, and nobody asked.
asked_again() { (($(count A "$REQUEST_SENT") > requestsA || $(count B "$REQUEST_SENT") > requestsB)); }
heard_or_asked() { asked_again || { heard_more A "$idB" $((heardA + 5)) && heard_more B "$idA" $((heardB + 5)); }; }
wait_for 60 "five more announcements each way" heard_or_asked
(($(count A "$REQUEST_SENT") == requestsA)) || fail "A asked B again after its user's Disconnect"
(($(count B "$REQUEST_SENT") == requestsB)) || fail "B asked A again after the other user's Disconnect"
logged A "→ user_disconnect" || fail "A does not hold for its user's Disconnect"
logged B "→ peer_disconnect" || fail "B does not hold for the other user's Disconnect"
say "the Disconnect holds"
shots held

# A session made by hand lifts it (B's main page accepts by trust).
clicks A connectAgain
wait_for 20 "A's request by hand taken" at_least A "$CONFIRM_TAKEN" 2
wait_for 20 "A's hold lifted" logged A '(manual_session_formed)'
wait_for 20 "B's hold lifted" logged B '(manual_session_formed)'
say "connected by hand again"

# ---- 2. B's program quits and starts again: nothing holds, the pair connects again by itself ----
rig_quit B
wait_for 20 "A told that B's program closed" logged A '"peer_program_quit"'
grep -F "$HOLD_CHANGED" "$work/A/app.log" | grep -q '→ peer_disconnect' && fail "A holds after B's program ended"
shots quit
requestsA=$(count A "$REQUEST_SENT")
takenA=$(count A "$CONFIRM_TAKEN")
rejectsA=$(count A "$REJECT_SENT")
rig_restart B
connected_again() { (($(count A "$CONFIRM_TAKEN") > takenA)) || logged B "$CONFIRM_TAKEN"; }
wait_for 90 "the pair connected again by itself" connected_again
(($(count A "$REJECT_SENT") == rejectsA)) || fail "A refused B's automatic request"
logged B "$REJECT_SENT" && fail "B refused A's automatic request"
say "connected again by itself"
sleep 1
shots reconnected

# ---- 3. A quits and starts again at another address: which side starts is asked again ----
# Which side starts compares the two addresses (the lower one starts): A at .1 started so far; at
# .3 it is B's turn, which B learns only by asking again for A's new address.
rig_quit A
wait_for 20 "B told that A's program closed" logged B '"peer_program_quit"'
requestsB=$(count B "$REQUEST_SENT")
takenB=$(count B "$CONFIRM_TAKEN")
rejectsB=$(count B "$REJECT_SENT")
rig_move A "${addrA%.*}.3"
rig_restart A
# B's list drops A's old address 15 s after its last announcement, then asks about the new one.
wait_for 120 "the pair connected again by itself, B asking A at its new address" \
  at_least B "$CONFIRM_TAKEN" $((takenB + 1))
(($(count B "$REQUEST_SENT") > requestsB)) || fail "B connected without a request of its own"
logged A "$REQUEST_SENT" && fail "A asked B though B's address is the lower one"
logged A "$REJECT_SENT" && fail "A refused B's automatic request"
(($(count B "$REJECT_SENT") == rejectsB)) || fail "B refused A's automatic request"
logged B "\"addr\":\"$addrA\"" || fail "B never heard A at $addrA"
say "connected again by itself after A's move to $addrA"
sleep 1
shots moved
rig_alive
say "screenshots in $artifacts"
echo "PASS: automatic connection across a Disconnect, a restart and a move to another address"
exit 0
