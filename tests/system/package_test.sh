#!/usr/bin/env bash
# Installs the build into a staging folder and checks what lands there (the two
# programs, the desktop entry, the icon, the AppStream metadata, nothing of the
# tests), validates the entry and the metadata, asks the installed program for
# its version, then builds the Debian package and reads it back.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"

cmake --install "$build" --prefix "$stage/usr" >/dev/null
id=io.github.ambrel.DataLogger
for f in bin/ambrel-logger bin/ambrel-sim share/applications/$id.desktop \
         share/icons/hicolor/scalable/apps/$id.svg share/metainfo/$id.metainfo.xml; do
    [ -f "$stage/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
if find "$stage" -name 'tst_*' -o -name '*.a' | grep -q .; then
    echo "test or build files installed:"; find "$stage" -name 'tst_*' -o -name '*.a'; exit 1
fi
grep -q '^Terminal=false$' "$stage/usr/share/applications/$id.desktop"
desktop-file-validate "$stage/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$stage/usr/share/metainfo/$id.metainfo.xml"
grep -q "<release version=\"$version\"" "$stage/usr/share/metainfo/$id.metainfo.xml"
# Options that open no window answer without a display: xcb with no X server
# aborts as soon as a QApplication exists.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb)
got="$("${nodisplay[@]}" "$stage/usr/bin/ambrel-logger" --version)"
[ "$got" = "Ambrel-Data-logger $version" ] || { echo "--version printed: $got"; exit 1; }
"${nodisplay[@]}" "$stage/usr/bin/ambrel-logger" --help | grep -- '--port <NAME>' >/dev/null
"${nodisplay[@]}" "$stage/usr/bin/ambrel-logger" -h | grep -- '--record' >/dev/null
"${nodisplay[@]}" "$stage/usr/bin/ambrel-logger" --record --help | grep -- '--every <N>' >/dev/null

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb="$(ls "$work"/deb/ambrel-logger_"$version"_*.deb)"
info="$(dpkg-deb --info "$deb")"
echo "$info" | grep -E '^ (Package|Version|Depends):'
# Dependencies computed from the binaries, and the plugin Qt loads by itself.
for dep in libqt6serialport6 libqt6widgets6 libqt6svg6 libmosquitto1 libc6 qt6-qpa-plugins; do
    echo "$info" | grep -E "^ Depends:.*\b$dep\b" >/dev/null || { echo "no dependency on $dep"; exit 1; }
done
contents="$(dpkg-deb --contents "$deb")"
for f in usr/bin/ambrel-logger usr/bin/ambrel-sim usr/share/applications/$id.desktop \
         usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/metainfo/$id.metainfo.xml; do
    echo "$contents" | grep -q "\./$f\$" || { echo "not in the package: $f"; exit 1; }
done
echo "$info" | grep -E '^ Recommends:.*\bca-certificates\b' >/dev/null || { echo "no Recommends: ca-certificates"; exit 1; }
for f in usr/share/doc/ambrel-logger/copyright usr/share/doc/ambrel-logger/changelog.gz \
         usr/share/man/man1/ambrel-logger.1.gz usr/share/man/man1/ambrel-sim.1.gz; do
    echo "$contents" | grep -q "\./$f\$" || { echo "not in the package: $f"; exit 1; }
done
# Debian's own checks of a package: no error and no warning.
if ! checks="$(lintian --fail-on error,warning "$deb" 2>&1)"; then
    echo "$checks"; exit 1
fi
echo "$checks" | grep -v '^running with root privileges' || true
echo "package ok: $(basename "$deb")"
