#!/usr/bin/env bash
# Automatic connection between two computers in their real windows (the rig: pair_rig.sh). A and B
# pair by hand, trust each other (B in its confirmation window, A with the Trust button) and each
# chooses the other for automatic connection in the session's Settings. Then:
#  1. A's user presses Disconnect in that session, made by hand: both hold automatic connection;
#     announcements go on and neither asks the other again. A connects by hand: that lifts it.
#  2. B quits (its tray's Quit) and starts again: A is told that the other computer's program
#     closed and holds nothing, and the pair connects again by itself.
#  3. The link fails (an end nobody chose, both programs running) and comes back for B first: B,
#     at rest, hears A at the address its trust was made with and asks which side starts (A, the
#     lower address), so B holds an answer for A's address; the pair connects again.
#  4. A quits and comes back at another address (above B's): B hears A where its trust with A was
#     not made, asks nothing and sends no credential there; A hears B at the stored address, is
#     told that B starts, and with no request coming asks B itself. B takes the request by its token
#     and stores A's new address with both records.
#  5. The link fails again and comes back for B first: B asks which side starts for A's new address
#     (its answer for the old one does not count: now B starts) and connects.
#   auto_connect_e2e.sh <executable> <ui folder> [artifacts folder]
# Screenshots of every window go to the artifacts folder. Exit 0 pass, 1 fail, 77 skipped.
exe=$(readlink -f "$1")
ui_dir=$(readlink -f "$2")
artifacts=${3:-$(dirname "$exe")/test-artifacts/auto-connect-e2e}
rig_name=auto-connect-e2e
source "$(dirname "$0")/pair_rig.sh"

source "$(dirname "$0")/auto_rig.sh"

# relink_b_first <B's answer>: the link fails and comes back for B first (relink): B, at rest, hears A,
# asks which side starts for A's address and is told <B's answer>; then the pair is connected again
# (B asks at once, or, told to wait, when no request came).
relink_b_first() { relink B "$ARBITRATION $addrA → $1"; }

rig_start gdbus nft
rig_scan
rig_trust_automatic
shots chosen

# ---- 1. a Disconnect chosen in a session made by hand holds, both ways ----
clicks A disconnectInSettings
wait_for 60 "A's local disconnect" logged A '"local_disconnect"'
wait_for 60 "B told of the peer's disconnect" logged B '"peer_disconnect"'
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
wait_for 60 "A's request by hand taken" at_least A "$CONFIRM_TAKEN" 2
wait_for 60 "A's hold lifted" logged A '(manual_session_formed)'
wait_for 60 "B's hold lifted" logged B '(manual_session_formed)'
say "connected by hand again"

# ---- 2. B's program quits and starts again: nothing holds, the pair connects again by itself ----
rig_quit B
wait_for 60 "A told that B's program closed" logged A '"peer_program_quit"'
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

# ---- 3. the link fails and comes back for B first: B holds an answer for A's address ----
relink_b_first "等待对端"
say "connected again by itself, B holding the answer for $addrA"

# ---- 4. A quits and starts again at another address: the side at the stored address asks ----
rig_quit A
wait_for 60 "B told that A's program closed" logged B '"peer_program_quit"'
requestsB=$(count B "$REQUEST_SENT")
acceptedB=$(count B "$ACCEPTED")
rejectsB=$(count B "$REJECT_SENT")
old=$addrA
rig_move A "${addrA%.*}.3"
rig_restart A
wait_for 120 "the pair connected again by itself, A asking B at its stored address" logged A "$CONFIRM_TAKEN"
(($(count B "$ACCEPTED") > acceptedB)) || fail "the session was not A's request"
logged A "$ARBITRATION $addrB → 等待对端" || fail "A was not told that B starts"
(($(count B "$REQUEST_SENT") == requestsB)) || fail "B asked A at $addrA, where its trust with A was not made"
logged B "$ARBITRATION $addrA " && fail "B asked which side starts for A at $addrA"
logged B "$CREDENTIAL_REFUSED" && fail "B's page tried to send its credential to another address"
logged A "$REJECT_SENT" && fail "A refused B's automatic request"
(($(count B "$REJECT_SENT") == rejectsB)) || fail "B refused A's automatic request"
logged B "\"addr\":\"$addrA\"" || fail "B never heard A at $addrA"
wait_for 60 "B's records of A at $addrA" records_at B "$idA" "$addrA"
say "connected again by itself after A's move from $old to $addrA"
sleep 1
shots moved

# ---- 5. after the move B asks again for A's new address, and now B starts ----
takenB=$(count B "$CONFIRM_TAKEN")
relink_b_first "本机发起"
(($(count B "$CONFIRM_TAKEN") > takenB)) || fail "the session was not B's request"
say "connected again by itself, B starting for A's new address"
rig_alive
say "screenshots in $artifacts"
echo "PASS: automatic connection across a Disconnect, a restart, a failed link and a move to another address"
exit 0
