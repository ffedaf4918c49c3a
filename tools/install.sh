#!/usr/bin/env bash
# Installs the build's Tamberlyn for every user of this machine (as root): the build's signing
# anchor, the bundle in /opt/tamberlyn, the helper's route and ifconfig shims and DHCP script,
# the polkit action, the desktop entry with its link and file handlers, and then the helper
# itself, which the installed application installs through its own helper installer.
# tools/uninstall.sh takes it all away again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
label=com.corvantis.TamberlynHelper
bundle=/opt/tamberlyn/Tamberlyn.app
tools=/usr/local/libexec/tamberlyn
system=/var/lib/tamberlyn
applications=/usr/local/share/applications

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/install.sh installs for every user of the machine: run it as root (sudo tools/install.sh)." >&2
  exit 1
fi
built=("$build/Tamberlyn.app/Contents/MacOS/Tamberlyn" "$build/Tamberlyn.app/Contents/Library/LaunchServices/$label"
       "$build/signing/anchors/tamberlyn-build.pem" "$build/platform/net/tamberlyn-route"
       "$build/platform/net/tamberlyn-ifconfig" "$build/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook")
for file in "${built[@]}"; do
  if [ ! -e "$file" ]; then
    echo "$file is missing: build first (tools/build.sh, or the targets Tamberlyn_bundle tamberlyn-route" \
         "tamberlyn-ifconfig tamberlyn-dhcp-hook)." >&2
    exit 1
  fi
done

# Programs' signatures are checked against the anchors; the folder must be root's alone.
install -d -o root -g root -m 0755 "$system" "$system/anchors"
install -o root -g root -m 0644 "$build/signing/anchors/tamberlyn-build.pem" "$system/anchors/tamberlyn-build.pem"

# The bundle is root's and writable by root alone (the helper refuses an application anyone
# else could change). Copied aside first, so the name always holds a whole bundle.
install -d -o root -g root -m 0755 "$(dirname "$bundle")"
staging=$(mktemp -d "$(dirname "$bundle")/.incoming.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -R "$build/Tamberlyn.app" "$staging/"
chown -R root:root "$staging/Tamberlyn.app"
chmod -R u+rwX,go+rX,go-w "$staging/Tamberlyn.app"
[ ! -e "$bundle" ] || mv "$bundle" "$staging/previous"
mv "$staging/Tamberlyn.app" "$bundle"

# What the helper runs from its tools folder and no bundle carries.
install -d -o root -g root -m 0755 "$tools"
install -o root -g root -m 0755 "$build/platform/net/tamberlyn-route" "$build/platform/net/tamberlyn-ifconfig" \
  "$build/com_corvantis_TamberlynHelper/Helper/tamberlyn-dhcp-hook" "$tools/"

# pkexec and polkit know the installer's action only from this file.
install -d -m 0755 /usr/share/polkit-1/actions
install -m 0644 "$root/resources/Tamberlyn/com.apple.ServiceManagement.blesshelper.policy" /usr/share/polkit-1/actions/

install -d -m 0755 "$applications"
install -m 0644 "$bundle/Contents/Resources/tamberlyn.desktop" "$applications/tamberlyn.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$applications"; fi

# The installed application installs and starts its helper (root needs no password for it).
"$bundle/Contents/MacOS/Tamberlyn" -installHelperTool YES
if [ ! -x "$tools/$label" ]; then
  echo "The helper was not installed (see the lines above)." >&2
  exit 1
fi
echo "Tamberlyn is installed in $bundle; start it from the desktop's menu or as $bundle/Contents/MacOS/Tamberlyn."
