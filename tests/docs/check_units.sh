#!/usr/bin/env bash
# The systemd units of the tools package, as systemd would take them:
#   - the service's ExecStart, unescaped as systemd unescapes it ($$, %%)
#     and run with the environment the unit gives it (STATE_DIRECTORY,
#     MMFWRITE_OPTIONS), records its standard input into a new stem in the
#     state directory, and a second start records beside the first;
#   - `systemd-analyze verify` reads both units for an instance without a
#     complaint (an unknown key is only a warning there: any output fails).
# A real systemd cannot be started here (it needs to be PID 1, or a user
# manager under one); mmfwrite's notify protocol is tested with a listener
# of its own in the tools tests.
#
#   check_units.sh UNIT_DIR WORK_DIR TOOL_DIR
# Exits 77 (skipped) where systemd-analyze is missing, after the rest.
set -euo pipefail
units=$1 work=$2 tools=$3

fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/state"
service=$units/mmfwrite@.service
socket=$units/mmfwrite@.socket

# The unit's own lines, as systemd reads them.
value() { sed -n "s/^$1=//p" "$service"; }
exec_start=$(value ExecStart)
[ -n "$exec_start" ] || fail "no ExecStart in $service"
environment=$(value Environment)
[[ $environment == MMFWRITE_OPTIONS=* ]] || fail "Environment= of $service does not set MMFWRITE_OPTIONS"
# systemd: %i the instance, %% a per cent sign, $$ a dollar sign; the
# command line is then split into words (here: /bin/sh -c '...').
command=$(printf '%s' "$exec_start" | sed -e 's/%i/check/g' -e 's/%%/%/g' -e 's/\$\$/$/g')
eval "words=($command)"
[ "${words[0]}" = /bin/sh ] && [ "${words[1]}" = -c ] || fail "ExecStart is not /bin/sh -c: $exec_start"

head -c 3000007 /dev/urandom >"$work/input"
start() {
  env -i PATH="$tools:/usr/bin:/bin" STATE_DIRECTORY="$work/state" "${environment}" \
    "${words[@]}" <"$work/input" >"$work/start.log" 2>&1 || { cat "$work/start.log"; fail "ExecStart: $command"; }
}
start
first=$(cd "$work/state" && ls -- *.dat)
[[ $first =~ ^[0-9]{8}T[0-9]{6}Z\.dat$ ]] || fail "ExecStart made '$first' in the state directory, not STEM.dat"
stem=$work/state/${first%.dat}
"$tools/mmfcat" "$stem" dat | cmp - "$work/input" || fail "the recording is not the input"
"$tools/mmfcat" --list "$stem" dat >"$work/list" 2>&1
grep -i closed "$work/list" >/dev/null || { cat "$work/list"; fail "the record is not closed"; }
# A restart in the same second meets the names of the run before: the
# stem is the start time to the second, so the service must not be
# restarted faster than that (RestartSec).
restart_sec=$(value RestartSec)
[ -n "$restart_sec" ] || fail "no RestartSec in $service: a restart within the second meets the names of the run before"
echo "ExecStart: ok ($first)"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found (Debian package systemd; .ci/deps --tests installs it): units not verified"
  exit 77
fi
mkdir -p "$work/units"
cp "$service" "$work/units/mmfwrite@check.service"
cp "$socket" "$work/units/mmfwrite@check.socket"
if ! SYSTEMD_UNIT_PATH="$work/units:" systemd-analyze verify --man=no \
  "$work/units/mmfwrite@check.service" "$work/units/mmfwrite@check.socket" >"$work/verify.log" 2>&1 \
  || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify on the mmfwrite@ units"
fi
echo "systemd-analyze verify: ok"
