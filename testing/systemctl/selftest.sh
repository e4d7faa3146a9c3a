#!/usr/bin/env bash
# Checks the stand-in systemctl on its own: ExecStart splitting, the
# specifier and variable refusals, the life of a unit and the switches.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" PATH="$here:$PATH"
unset XDG_CONFIG_HOME VOX_SYSTEMCTL_STATE VOX_SYSTEMCTL_BUS VOX_SYSTEMCTL_START_FAILS \
  VOX_SYSTEMCTL_DISABLED
units="$HOME/.config/systemd/user"
mkdir -p "$units" "$XDG_RUNTIME_DIR" "$tmp/w d"
failures=0
check() {  # name, want, got
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
unit() {  # name, ExecStart, WorkingDirectory
  printf '[Service]\nExecStart=%s\nWorkingDirectory=%s\n' "$2" "$3" >"$units/$1.service"
}
wait_file() {
  for _ in $(seq 50); do [[ -s "$1" ]] && return 0; sleep 0.1; done
  return 1
}

# Quoting, escapes, "%%" and "$$"; the working directory as written.
cat >"$units/words.service" <<U
[Service]
ExecStart=/bin/sh -c "printf '%%s\\\\n' \\"\$\$@\\" >out; pwd >>out" x "a b" 'c "d' e\\\\f 100%% \$\$HOME
WorkingDirectory=$tmp/w d
U
systemctl --user start words.service
wait_file "$tmp/w d/out" || true
sleep 0.2
check words "$(printf '%s\n' 'a b' 'c "d' 'e\f' '100%' '$HOME' "$tmp/w d")" "$(cat "$tmp/w d/out" 2>/dev/null)"

# A lone specifier or variable means a value went in unescaped.
unit pct '/bin/true %h' /
check specifier 1 "$(systemctl --user start pct >/dev/null 2>&1; echo $?)"
unit var '/bin/true $HOME' /
check variable 1 "$(systemctl --user start var >/dev/null 2>&1; echo $?)"

# Show, enable, start, is-active, stop.
unit sleeper '/bin/sleep 30' /
show() { systemctl --user show -p LoadState -p UnitFileState -p ActiveState "$1" | sort | tr '\n' ' '; }
check "show new" "ActiveState=inactive LoadState=loaded UnitFileState=disabled " "$(show sleeper.service)"
check "show missing" "ActiveState=inactive LoadState=not-found UnitFileState= " "$(show nothing.service)"
systemctl --user enable sleeper.service
systemctl --user start sleeper.service
check "show running" "ActiveState=active LoadState=loaded UnitFileState=enabled " "$(show sleeper.service)"
check "is-active" active "$(systemctl --user is-active sleeper.service)"
pid="$(<"$XDG_RUNTIME_DIR/vox-systemctl/sleeper.service.pid")"
systemctl --user stop sleeper.service
# Read once: the process may be reaped between a test for the file and a
# read of it, which is gone too.
gone=yes
st="$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" || true
if [[ -n "$st" && "$st" != Z ]]; then gone=no; fi
check "stopped" yes "$gone"
check "is-active after stop" "inactive 3" "$(systemctl --user is-active sleeper.service | tr '\n' ' '; echo "${PIPESTATUS[0]}")"

# The switches.
check "bus down" "Failed to connect to bus: No medium found 1" \
  "$(VOX_SYSTEMCTL_BUS=down systemctl --user show x 2>&1 | tr '\n' ' '; echo "${PIPESTATUS[0]}")"
check "no runtime dir" 1 "$(env -u XDG_RUNTIME_DIR "$here/systemctl" --user show x >/dev/null 2>&1; echo $?)"
check "start fails" 1 "$(VOX_SYSTEMCTL_START_FAILS=1 systemctl --user start sleeper >/dev/null 2>&1; echo $?)"
check "disabled" "UnitFileState=disabled" \
  "$(VOX_SYSTEMCTL_DISABLED=1 systemctl --user show -p UnitFileState sleeper | grep UnitFileState)"
check "log" 1 "$(grep -c -x -e "--user start sleeper.service" "$XDG_RUNTIME_DIR/vox-systemctl/calls.log")"

if [[ $failures -gt 0 ]]; then exit 1; fi
echo "stand-in systemctl: all checks passed"
