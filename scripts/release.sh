#!/bin/sh
# Builds and tests every artefact of a release into dist/, with
# SHA256SUMS over them: the Debian packages and RPMs for x86-64 and
# arm64, the static Linux tarballs, the Windows zip and the macOS
# tarball.  Run from the top of a clean checkout; see CONTRIBUTING.md.
set -eu
cd "$(dirname "$0")/.."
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
rpmlint -r cmake/rpmlintrc dist/*.rpm
(cd dist && sha256sum -- * > SHA256SUMS)
ls -l dist
