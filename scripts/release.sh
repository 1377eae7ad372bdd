#!/bin/sh
# Builds and tests every artefact of a release into dist/, with
# SHA256SUMS over them: the Debian packages and RPMs for every
# processor Debian builds for, the static Linux tarballs, the Windows zip
# and the macOS tarball.  Run from the top of a clean checkout; see CONTRIBUTING.md.
set -eu
cd "$(dirname "$0")/.."
# Every time stamped into a package is the commit's, so that the same
# commit gives the same files wherever and whenever it is built.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
rm -rf dist
mkdir dist

# The processors besides x86-64 and arm64, each tested under qemu-user.
others="armhf armel i686 s390x ppc64el mips64el riscv64"

# Each workflow builds and tests its target (macOS: builds only).
# RELEASE_TESTS=0 builds and packs without the tests, for a check that
# only compares what is built (scripts/reproduce.sh).
for preset in release arm64 $others static static-arm64 windows macos; do
	echo "== $preset"
	if [ "${RELEASE_TESTS:-1}" != 0 ]; then
		cmake --workflow --preset "$preset"
		continue
	fi
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	case $preset in
	static | static-arm64 | macos) cpack --preset "$preset" ;;
	esac
done

for b in build-release build-arm64 $(for o in $others; do echo build-$o; done); do
	(cd "$b" && cpack -G DEB && cpack -G RPM)
	cp "$b"/vardle_*.deb "$b"/vardle-*.rpm dist/
done
(cd build-windows && cpack -G ZIP)
cp build-static/vardle-*-linux-x86_64.tar.gz \
	build-static-arm64/vardle-*-linux-arm64.tar.gz \
	build-windows/vardle-*-win64.zip build-macos/vardle-*-macos.tar.gz dist/

lintian --fail-on error,warning dist/*.deb
lint=$(rpmlint -c cmake/rpmlint.toml -r cmake/rpmlintrc dist/*.rpm)
echo "$lint"
if echo "$lint" | grep -q ': [EW]: '; then
	exit 1
fi
(cd dist && sha256sum -- * > SHA256SUMS)
ls -l dist
