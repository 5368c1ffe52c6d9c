#!/usr/bin/env bash
# The udev rule installer: writes the generated rule, is silent when it is already installed, skips
# a rule without vendor ids, and never fails where udev is not running.
#   udev_rule_test.sh <install-udev-rule.sh>
set -uo pipefail
script=$1
work=$(mktemp -d /tmp/orvt-udev-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '# header\nSUBSYSTEM=="hidraw", KERNELS=="*:1A2B:*", TAG+="uaccess"\n' >"$work/rule"
bash "$script" "$work/rule" "$work/etc/rules.d/70-orvantis-screen.rules" >"$work/out" 2>&1 || fail "exit status $?"
cmp -s "$work/rule" "$work/etc/rules.d/70-orvantis-screen.rules" || fail "rule not installed: $(cat "$work/out")"
[[ $(stat -c %a "$work/etc/rules.d/70-orvantis-screen.rules") == 644 ]] || fail "mode"
bash "$script" "$work/rule" "$work/etc/rules.d/70-orvantis-screen.rules" >"$work/out2" 2>&1 || fail "second run failed"
[[ ! -s "$work/out2" ]] || fail "second run should say nothing: $(cat "$work/out2")"

printf '# vendor id 1 not set\n' >"$work/empty"
bash "$script" "$work/empty" "$work/etc2/70-orvantis-screen.rules" >"$work/out3" 2>&1 || fail "placeholder ids failed"
[[ ! -e "$work/etc2" ]] || fail "a rule without ids was installed"
bash "$script" "$work/missing" "$work/etc3/x.rules" >/dev/null 2>&1 || fail "missing rule file failed"
echo OK
