#!/bin/sh
# Builds the Debian package from debian/ and checks it with lintian; leaves
# hopserver_VERSION_ARCH.deb in the top directory.   Usage: make package
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=hopserver_${version}_${arch}.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# dpkg-buildpackage writes beside the top directory; only the .deb stays
if ! DEB_BUILD_OPTIONS=noddebs dpkg-buildpackage -b -us -uc >"$log" 2>&1; then
	tail -n 40 "$log"
	exit 1
fi
mv "../$deb" .
rm -f "../hopserver_${version}_${arch}.buildinfo" "../hopserver_${version}_${arch}.changes"
debian/rules clean >/dev/null 2>&1
echo "built $deb"
lintian --fail-on error --info "$deb"
