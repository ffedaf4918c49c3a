#!/usr/bin/env bash
# Removes what tools/install.sh installed and what the helper made for itself (as root): the
# helper and its units, its tools folder, its state under /var/lib/tamberlyn and /run/tamberlyn,
# its daemon account, the bundle, the polkit action and the desktop entry. Quit Tamberlyn first
# (every user's): the helper does not end while an application is connected to it. Each user's
# own settings and library (~/.config/tamberlyn) stay.
set -euo pipefail
label=com.corvantis.TamberlynHelper
tools=/usr/local/libexec/tamberlyn
applications=/usr/local/share/applications
socket=/run/tamberlyn/$label.socket

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/uninstall.sh removes Tamberlyn for every user of the machine: run it as root (sudo tools/uninstall.sh)." >&2
  exit 1
fi

if [ -d /run/systemd/system ]; then
  systemctl disable --now "$label.socket" "$label.authorization.socket" >/dev/null 2>&1 || true
  systemctl stop "$label.service" >/dev/null 2>&1 || true
fi
# Without systemd the helper runs on its own: the process listening on its socket, when that is
# the installed helper.
pid=$(ss -xlpnH 2>/dev/null | awk -v socket="$socket" '$5 == socket' | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2 || true)
if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$tools/$label" ]; then
  for _ in $(seq 50); do
    kill -TERM "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "The helper (pid $pid) is still serving an application: quit Tamberlyn and run this again." >&2
    exit 1
  fi
fi

rm -f "/etc/systemd/system/$label.socket" "/etc/systemd/system/$label.service" \
  "/etc/systemd/system/$label.authorization.socket"
if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
rm -rf "$tools" /var/lib/tamberlyn /run/tamberlyn /opt/tamberlyn
rmdir --ignore-fail-on-non-empty /usr/local/libexec 2>/dev/null || true
rm -f /usr/share/polkit-1/actions/com.apple.ServiceManagement.blesshelper.policy "$applications/tamberlyn.desktop"
if [ -d "$applications" ] && command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$applications"
  # A cache that lists no handler is all that is left of ours.
  if ! grep -q '=' "$applications/mimeinfo.cache" 2>/dev/null; then rm -f "$applications/mimeinfo.cache"; fi
fi
rmdir --ignore-fail-on-non-empty "$applications" 2>/dev/null || true

# The account the helper made for OpenVPN and its DNS engine, and its group. They ended with the
# helper; --force because userdel refuses while any process of that uid runs, whoever's it is.
if getent passwd _tamberlyn >/dev/null; then userdel --force _tamberlyn; fi
if getent group _tamberlyn >/dev/null; then groupdel _tamberlyn; fi
echo "Tamberlyn is removed."
