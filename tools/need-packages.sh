#!/bin/sh
# need-packages.sh PACKAGE...: installs the Debian packages named that this
# machine lacks, with apt-get when run as root; otherwise says in one line
# what to install, and fails.
missing=
for pkg in "$@"; do
	dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
	echo "hopserver: this machine needs:$missing (Debian package names)" >&2
	exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
	echo "hopserver: install first: sudo apt-get install$missing" >&2
	exit 1
fi
apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
