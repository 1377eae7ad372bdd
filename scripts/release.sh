#!/bin/sh
# Builds and tests every artefact of a release into dist/, with
# SHA256SUMS over them: the Debian packages and RPMs for x86-64 and
# arm64, the static Linux tarballs, the Windows zip and the macOS
# tarball.  Run from the top of a clean checkout; see CONTRIBUTING.md.
set -eu
cd "$(dirname "$0")/.."
# Every time stamped into a package is the commit's, so that the same
# commit gives the same files wherever and whenever it is built.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
rm -rf dist
mkdir dist

# Each workflow builds and tests its target (macOS: builds only).
for preset in release arm64 static static-arm64 windows macos; do
	echo "== $preset"
	cmake --workflow --preset "$preset"
done

(cd build-release && cpack -G DEB && cpack -G RPM)
(cd build-arm64 && cpack -G DEB && cpack -G RPM)
(cd build-windows && cpack -G ZIP)
cp build-release/vardle_*_amd64.deb build-arm64/vardle_*_arm64.deb \
	build-release/vardle-*.x86_64.rpm build-arm64/vardle-*.aarch64.rpm \
	build-static/vardle-*-linux-x86_64.tar.gz \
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
