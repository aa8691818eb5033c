#!/usr/bin/env bash
# Fetches the Monaspace Krypton fonts (npm package @fontsource/monaspace-krypton 5.2.5, SIL OFL 1.1)
# into a cache folder outside the source tree and converts the three faces the program embeds
# from WOFF2 to TrueType. The build reads them from there (CMake cache variable KAVROL_FONT_DIR).
set -euo pipefail

FONT_DIR="${KAVROL_FONT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrol-fonts}"
PACKAGE="@fontsource/monaspace-krypton@5.2.5"
FACES=(monaspace-krypton-latin-400-normal monaspace-krypton-latin-700-normal monaspace-krypton-latin-400-italic)
# SHA-256 of the package files used, so a changed download is refused.
declare -A SHA256=(
  [monaspace-krypton-latin-400-normal.woff2]=83bcaa977b1cd3dfb834f1ed86edf3216bad37fd4682424292db48ad2f3b39e4
  [monaspace-krypton-latin-700-normal.woff2]=a961885b88b47c15100026e7a82448bcf678f2e90b2d19f1a6e4ab26b3635ec9
  [monaspace-krypton-latin-400-italic.woff2]=cc71e159959fb5bb50ff8e574fa802871bc1fe0abf57acfc744c8d408894e792
  [LICENSE]=0e84e5f7dd6f05e74a00f2fb828ca43e489d954f5509ff0fa439ea18c0d35fe9
)

complete=1
for face in "${FACES[@]}"; do [ -s "$FONT_DIR/$face.ttf" ] || complete=0; done
[ -s "$FONT_DIR/LICENSE" ] || complete=0
if [ "$complete" = 1 ]; then exit 0; fi

mkdir -p "$FONT_DIR"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

(cd "$WORK" && npm pack --silent "$PACKAGE" >/dev/null)
TARBALL="$(ls "$WORK"/*.tgz)"
members=(package/LICENSE)
for face in "${FACES[@]}"; do members+=("package/files/$face.woff2"); done
tar -xzf "$TARBALL" -C "$WORK" --no-same-owner --no-same-permissions "${members[@]}"

for name in "${!SHA256[@]}"; do
  file="$WORK/package/files/$name"
  [ "$name" = LICENSE ] && file="$WORK/package/LICENSE"
  echo "${SHA256[$name]}  $file" | sha256sum --check --quiet - \
    || { echo "fetch-fonts: $name from $PACKAGE does not match its known checksum" >&2; exit 1; }
done

for face in "${FACES[@]}"; do
  cp "$WORK/package/files/$face.woff2" "$WORK/$face.woff2"
  woff2_decompress "$WORK/$face.woff2" >/dev/null
  mv "$WORK/$face.ttf" "$FONT_DIR/$face.ttf"
done
cp "$WORK/package/LICENSE" "$FONT_DIR/LICENSE"
echo "fetch-fonts: Monaspace Krypton fonts ready in $FONT_DIR"
