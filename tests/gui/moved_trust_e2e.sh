#!/usr/bin/env bash
# A trusted computer that moved, asked by hand and answered by hand (the rig: pair_rig.sh). A and B
# trust each other and each chose the other for automatic connection (auto_rig.sh). Twice, the link
# fails and B's link takes another address while both programs run (as a DHCP lease moves it); back
# on the link, B does not hear A's announcements yet (so B asks nothing), and A, hearing B only at
# its new address, asks nothing either. A's user asks B by hand there (without the credential: B
# proved nothing at that address) and B's user accepts in the confirmation window:
#   a. with the Trust box unticked: B's trust in A stays as it was, never withdrawn;
#   b. with the box ticked: B hands A the token its trust already holds, so A's credential stays.
# After each answer both computers' trust records are the ones they were, and automatic connection
# works both ways with nobody asked: the link fails and comes back for B first (B's request with
# its credential; A takes it by its token and stores B's new address), then for A first (A's
# request with its credential, now at B's new address; B takes it by its token).
#   moved_trust_e2e.sh <executable> <ui folder> [artifacts folder]
# Screenshots of every window go to the artifacts folder. Exit 0 pass, 1 fail, 77 skipped.
exe=$(readlink -f "$1")
ui_dir=$(readlink -f "$2")
artifacts=${3:-$(dirname "$exe")/test-artifacts/moved-trust-e2e}
rig_name=moved-trust-e2e
source "$(dirname "$0")/pair_rig.sh"
source "$(dirname "$0")/auto_rig.sh"

# trust_of <host> <device id>: what the host holds of the device's trust both ways, addresses aside:
# whether its trust record is trusted, that trust's token, and the credential the device gave it.
trust_of() {
  history_file "$1" | node -e '
    const list = JSON.parse(require("fs").readFileSync(0, "utf8")).filter((r) => r.device_id === process.argv[1]);
    const of = (type) => list.filter((r) => r.connection_type === type);
    console.log(JSON.stringify({ trust: of("passive").map((r) => [r.trusted, r.trust_uuid]), credential: of("active").map((r) => r.trust_uuid) }));
  ' "$2"
}
# heard_at <host> <device id> <address> <n>: the host's page heard that device's announcement from
# that address at least n times.
heard_at() { at_least "$1" "\"device_id\":\"$2\",\"addr\":\"$3\"" "$4"; }
confirm_shown() { count "$1" "$CONFIRM_SHOWN"; }
# last_time_of <host> <device id>: when the host's trust record ("passive") of the device was last
# written for a session; newer_than <host> <device id> <time>: later than that.
last_time_of() {
  history_file "$1" | node -e '
    const list = JSON.parse(require("fs").readFileSync(0, "utf8"));
    console.log(list.find((r) => r.device_id === process.argv[1] && r.connection_type === "passive")?.last_time ?? 0);
  ' "$2"
}
newer_than() { (($(last_time_of "$1" "$2") > $3)); }

rig_start nft
rig_scan
rig_trust_automatic
shots chosen
trustA=$(trust_of A "$idB")
trustB=$(trust_of B "$idA")
say "A holds of B $trustA; B holds of A $trustB"
node -e '
  const [a, b] = process.argv.slice(1).map((s) => JSON.parse(s));
  const ok = (x, y) => x.trust.length === 1 && x.trust[0][0] === true && x.credential.length === 1 && x.credential[0] === y.trust[0][1];
  process.exit(ok(a, b) && ok(b, a) ? 0 : 1);
' "$trustA" "$trustB" || fail "A and B do not hold each other's tokens"

# same_trust <label>: both computers hold the trust records they held after trusting each other.
same_trust() {
  local nowA nowB
  nowA=$(trust_of A "$idB")
  nowB=$(trust_of B "$idA")
  [[ $nowB == "$trustB" ]] || fail "$1: B's trust in A changed from $trustB to $nowB"
  [[ $nowA == "$trustA" ]] || fail "$1: A's trust in B changed from $trustA to $nowA"
}

# moved_round <box: true|false> <B's new address>
moved_round() {
  local box=$1 label old requestsA takenA shownA shownB rejectsA rejectsB \
    acceptedA acceptedB takenB connectedB sessionB
  if [[ $box == true ]]; then label="Accept with the Trust box"; else label="plain Accept"; fi

  # The link fails (an end nobody chose: nothing holds) and B's lease moves it; back on the link, B
  # does not hear A's announcements for a while, so it asks nothing and A is the one that asks.
  link_fails
  old=$addrB
  rig_move B "$2"
  cut_link B udp dport 7654
  mend_link A
  # B's old address leaves A's list once silent for 15 s while A scans: twenty announcements from
  # the new one (about one a second, none from the old one since) outlast it.
  wait_for 180 "A hearing B at $addrB twenty times" heard_at A "$idB" "$addrB" 20
  shots "moved-$box"

  # A's user asks B by hand; B's user answers in its confirmation window.
  requestsA=$(count A "$REQUEST_SENT")
  takenA=$(count A "$CONFIRM_TAKEN")
  shownB=$(confirm_shown B)
  connectedB=$(count B '[跨屏状态] asked → connected')
  sessionB=$(last_time_of B "$idA")
  clicks A connectAgain
  wait_for 60 "A's request by hand sent" at_least A "$REQUEST_SENT" $((requestsA + 1))
  wait_for 90 "B's confirmation window" confirm_mapped B
  wait_for 60 "B's confirmation window drawing the request" at_least B "$CONFIRM_SHOWN" $((shownB + 1))
  say "B shows A's request by hand at $addrB"
  sleep 1
  if [[ $box == true ]]; then
    clicks_confirm trust
    sleep 0.3
  fi
  clicks_confirm accept
  wait_for 60 "B's confirmation window hidden" confirm_hidden B
  wait_for 60 "A's page took the confirmation" at_least A "$CONFIRM_TAKEN" $((takenA + 1))
  wait_for 60 "B's page in the session" at_least B '[跨屏状态] asked → connected' $((connectedB + 1))
  mend_link B
  # B writes its record of the session as it forms: whatever the answer changed shows from then.
  wait_for 60 "B's record of the session" newer_than B "$idA" "$sessionB"
  same_trust "after B's $label"
  say "$label at $addrB (moved from $old): both hold the trust they held"
  shots "answered-$box"

  # Automatic connection both ways, nobody asked.
  shownA=$(confirm_shown A)
  shownB=$(confirm_shown B)
  rejectsA=$(count A "$REJECT_SENT")
  rejectsB=$(count B "$REJECT_SENT")
  acceptedA=$(count A "$ACCEPTED")
  takenB=$(count B "$CONFIRM_TAKEN")
  relink B
  (($(count B "$CONFIRM_TAKEN") > takenB)) || fail "the session after B's return was not B's request"
  wait_for 60 "A taking B's request by its token" at_least A "$ACCEPTED" $((acceptedA + 1))
  wait_for 60 "A's records of B at $addrB" records_at A "$idB" "$addrB"
  say "connected again by itself, B asking A"
  acceptedB=$(count B "$ACCEPTED")
  takenA=$(count A "$CONFIRM_TAKEN")
  relink A "$ARBITRATION $addrB → 本机发起"
  (($(count A "$CONFIRM_TAKEN") > takenA)) || fail "the session after A's return was not A's request"
  wait_for 60 "B taking A's request by its token" at_least B "$ACCEPTED" $((acceptedB + 1))
  say "connected again by itself, A asking B at $addrB"
  (($(confirm_shown A) == shownA)) || fail "A's user was asked again"
  (($(confirm_shown B) == shownB)) || fail "B's user was asked again"
  (($(count A "$REJECT_SENT") == rejectsA)) || fail "A refused B's automatic request"
  (($(count B "$REJECT_SENT") == rejectsB)) || fail "B refused A's automatic request"
  logged A "$CREDENTIAL_REFUSED" && fail "A's page tried to send its credential to another address"
  logged B "$CREDENTIAL_REFUSED" && fail "B's page tried to send its credential to another address"
  sleep 2
  same_trust "after the automatic sessions"
  records_at B "$idA" "$addrA" || fail "B's records of A left $addrA"
  shots "automatic-$box"
}
clicks_confirm() { local x y; read -r x y <<<"$(target "$1")"; click B "$CONFIRM" "$x" "$y"; }

moved_round false "${addrB%.*}.4"
moved_round true "${addrB%.*}.5"
rig_alive
say "screenshots in $artifacts"
echo "PASS: a trusted computer that moved, answered by hand with the Trust box unticked and ticked, keeps its trust both ways"
exit 0
