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

REQUEST_SENT='[跨屏配对][发起方][请求-发送]'
CONFIRM_TAKEN='[跨屏配对][发起方][接受-接收]'
ACCEPTED='[跨屏配对][接收方][接受-发送]'
REJECT_SENT='[跨屏配对][接收方][拒绝-发送]'
HOLD_CHANGED='[跨屏配对][自动连接]暂停状态'
ARBITRATION='[跨屏配对][自动连接]发起端仲裁'
TIMED_OUT='"network_timeout"'
CREDENTIAL_REFUSED='信任凭据只发往其记录的地址'
clicks() { local h=$1 name; shift; for name in "$@"; do read -r x y <<<"$(target "$name")"; click "$h" "$MAIN" "$x" "$y"; sleep 0.6; done; }
# has_credential <host> <device id>: the host's "active" record of that device carries a credential.
has_credential() {
  history_file "$1" | node -e '
    const list = JSON.parse(require("fs").readFileSync(0, "utf8"));
    process.exit(list.some((r) => r.device_id === process.argv[1] && r.connection_type === "active" && r.trust_uuid) ? 0 : 1);
  ' "$2"
}
heard_more() { (($(count "$1" "\"device_id\":\"$2\"") >= $3)); }

# records_at <host> <device id> <address>: both of the host's records of that device (its trust and
# its credential) are stored with that address.
records_at() {
  history_file "$1" | node -e '
    const [id, addr] = process.argv.slice(1);
    const list = JSON.parse(require("fs").readFileSync(0, "utf8")).filter((r) => r.device_id === id && r.trust_uuid);
    process.exit(list.length === 2 && list.every((r) => r.addr === addr) ? 0 : 1);
  ' "$2" "$3"
}
# cut_link <host> [match...]: the host's link drops what arrives (everything, or what the nft match
# names), replacing any earlier cut in one step (nothing slips through in between); mend_link <host>
# lifts it. The rule lives in the host's namespace, which goes with the rig.
cut_link() {
  local h=$1 dev
  shift
  if [[ $h == A ]]; then dev=$vethA; else dev=$vethB; fi
  ip netns exec "$(ns_of "$h")" nft -f - <<NFT || fail "nft rule in $h"
table inet e2e_cut
delete table inet e2e_cut
table inet e2e_cut {
  chain input {
    type filter hook input priority 0;
    iifname "$dev" $* drop
  }
}
NFT
}
mend_link() { ip netns exec "$(ns_of "$1")" nft delete table inet e2e_cut 2>/dev/null; }

# relink_b_first <B's answer>: the link fails (both sessions time out: an end nobody chose, with both
# programs running) and comes back for B first: A does not hear B's announcements yet, B's requests
# reach it. B, at rest, hears A, asks which side starts for A's address and is told <B's answer>;
# then the pair is connected again (B asks at once, or, told to wait, when no request came).
relink_b_first() {
  local takenA takenB timeoutsA timeoutsB
  takenA=$(count A "$CONFIRM_TAKEN")
  takenB=$(count B "$CONFIRM_TAKEN")
  timeoutsA=$(count A "$TIMED_OUT")
  timeoutsB=$(count B "$TIMED_OUT")
  cut_link A
  cut_link B
  wait_for 60 "A's session timed out" at_least A "$TIMED_OUT" $((timeoutsA + 1))
  wait_for 60 "B's session timed out" at_least B "$TIMED_OUT" $((timeoutsB + 1))
  cut_link A udp dport 7654
  mend_link B
  wait_for 90 "B asking which side starts for A at $addrA" logged B "$ARBITRATION $addrA → $1"
  connected() { (($(count A "$CONFIRM_TAKEN") > takenA || $(count B "$CONFIRM_TAKEN") > takenB)); }
  wait_for 90 "the pair connected again" connected
  mend_link A
}

rig_start gdbus nft
rig_scan
rig_pair true
sleep 1
clicks A trustPeer
wait_for 60 "A trusting B" history_has A "$idB" passive true
wait_for 60 "B holding A's token" has_credential B "$idA"
chose() { grep -qF -- "\"$2\"" "$(home_of "$1")/.Orvantis_Screen/rdp_settings.json" 2>/dev/null; }
for h in A B; do clicks "$h" settingsTab automaticSelect automaticOption; done
wait_for 60 "A's choice of B for automatic connection" chose A "$idB"
wait_for 60 "B's choice of A for automatic connection" chose B "$idA"
say "trusted both ways, each chose the other"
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
