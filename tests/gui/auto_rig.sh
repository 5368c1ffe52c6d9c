# Sourced after pair_rig.sh by the two-computer runs of automatic connection (auto_connect_e2e.sh,
# moved_trust_e2e.sh): the pages' log lines they wait on, clicks by the controls' names, the stored
# records they read, a link that fails and comes back for one side first, and the start they share:
#   rig_trust_automatic  A and B pair by hand and trust each other (B in its confirmation window, A
#                        with the Trust button); each chooses the other for automatic connection.
REQUEST_SENT='[跨屏配对][发起方][请求-发送]'
CONFIRM_TAKEN='[跨屏配对][发起方][接受-接收]'
ACCEPTED='[跨屏配对][接收方][接受-发送]'
REJECT_SENT='[跨屏配对][接收方][拒绝-发送]'
CONFIRM_SHOWN='[跨屏配对][确认窗口]请求已显示'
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

# link_fails: both links drop everything until both sessions time out (an end nobody chose, with
# both programs running); the links stay cut.
link_fails() {
  local timeoutsA timeoutsB
  timeoutsA=$(count A "$TIMED_OUT")
  timeoutsB=$(count B "$TIMED_OUT")
  cut_link A
  cut_link B
  wait_for 60 "A's session timed out" at_least A "$TIMED_OUT" $((timeoutsA + 1))
  wait_for 60 "B's session timed out" at_least B "$TIMED_OUT" $((timeoutsB + 1))
}

# relink <host> [line]: the link fails (link_fails) and comes back for <host> first: the other does
# not hear its announcements yet, its requests reach it. With [line], the host logs it first (its
# answer of which side starts); then the pair is connected again (either page took a confirmation)
# and the link is whole.
relink() {
  local first=$1 other takenA takenB
  if [[ $first == A ]]; then other=B; else other=A; fi
  takenA=$(count A "$CONFIRM_TAKEN")
  takenB=$(count B "$CONFIRM_TAKEN")
  link_fails
  cut_link "$other" udp dport 7654
  mend_link "$first"
  [[ -z ${2:-} ]] || wait_for 90 "$first logging \"$2\"" logged "$first" "$2"
  connected() { (($(count A "$CONFIRM_TAKEN") > takenA || $(count B "$CONFIRM_TAKEN") > takenB)); }
  wait_for 90 "the pair connected again" connected
  mend_link "$other"
}

rig_trust_automatic() {
  rig_pair true
  sleep 1
  clicks A trustPeer
  wait_for 60 "A trusting B" history_has A "$idB" passive true
  wait_for 60 "B holding A's token" has_credential B "$idA"
  chose() { grep -qF -- "\"$2\"" "$(home_of "$1")/.Orvantis_Screen/rdp_settings.json" 2>/dev/null; }
  local h
  for h in A B; do clicks "$h" settingsTab automaticSelect automaticOption; done
  wait_for 60 "A's choice of B for automatic connection" chose A "$idB"
  wait_for 60 "B's choice of A for automatic connection" chose B "$idA"
  say "trusted both ways, each chose the other"
}
