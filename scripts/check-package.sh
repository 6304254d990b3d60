#!/usr/bin/env bash
# CI check of the Debian packages, as root on a throw-away machine: builds them (BUILD_DIR,
# default build), runs lintian, installs them with dpkg -i, checks the installed tavlo and its
# systemd unit (systemd-analyze verify, and security with an exposure of at most 1.5), builds
# the example host against the installed library (pkg-config and find_package), and purges
# them again, checking that nothing is left behind. Needs no running systemd.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: must run as root (it installs and purges the packages)" >&2
  exit 1
fi

# lintian and systemd-analyze (systemd's package; systemd need not run).
missing=()
for tool in lintian:lintian systemd-analyze:systemd; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-package: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" man-db >/dev/null
fi

mapfile -t debs < <(bash scripts/package.sh)
echo "check-package: built ${debs[*]##*/}"

# lintian: errors fail the check, warnings are shown.
lintian --fail-on error --suppress-tags pkg-config-unavailable-for-cross-compilation "${debs[@]}"
echo "check-package: lintian: no errors"

# Everything on the system that a package could leave behind, before and after.
snapshot() {
  find /etc /usr /lib /opt /srv /var/lib /var/log /var/spool /run -xdev \
    -not -path '/var/lib/dpkg/*' -not -path '/var/log/*.log' -not -path '/var/lib/apt/*' \
    -not -path '/var/cache/*' 2>/dev/null | sort
}
before="$(mktemp)"
after="$(mktemp)"
trap 'rm -f "$before" "$after"' EXIT
snapshot >"$before"

packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
# A failed check still takes the packages off the machine again.
trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -f "$before" "$after"' EXIT
dpkg -i "${debs[@]}" >/dev/null
echo "check-package: installed"
version="$(/usr/sbin/tavlo --version)"
expected="tavlo $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${BUILD_DIR:-build}/CMakeCache.txt")"
[ "$version" = "$expected" ] || { echo "check-package: /usr/sbin/tavlo --version said '$version', not '$expected'"; exit 1; }
echo "check-package: /usr/sbin/tavlo --version: $version"
status=0
/usr/sbin/tavlo --status >/dev/null || status=$?
[ "$status" -eq 3 ] || { echo "check-package: tavlo --status without a hub exited $status, not 3"; exit 1; }

# The unit as installed. verify also checks that the man page it names exists.
systemd-analyze verify /lib/systemd/system/tavlo.service
echo "check-package: systemd-analyze verify: OK"
systemd-analyze security --offline=true --threshold=15 --no-pager /lib/systemd/system/tavlo.service \
  | tail -1
echo "check-package: systemd-analyze security: exposure at most 1.5"

bash scripts/check-host-build.sh /usr

dpkg --purge "${packages[@]}" >/dev/null
snapshot >"$after"
if ! diff -u "$before" "$after"; then
  echo "check-package: the purge left the system changed (see above)"
  exit 1
fi
echo "check-package: purged, nothing left behind"
