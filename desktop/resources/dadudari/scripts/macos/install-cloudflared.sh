# Puts Cloudflare's cloudflared build for this Mac into the item's managed
# folder (DADUDARI_PLUGIN_BIN_DIR). Everything it writes stays inside
# DADUDARI_PLUGIN_DIR; a failed download leaves nothing behind.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/lib.sh"

if [ "${DADUDARI_CAN_INSTALL:-false}" != true ] || [ -z "${DADUDARI_PLUGIN_DIR:-}" ] ||
  [ -z "${DADUDARI_PLUGIN_BIN_DIR:-}" ]; then
  dadudari_emit blocked "" "" "Hollowmere installs cloudflared only with its managed toolchain."
  exit 0
fi
case "$(uname -m)" in
  arm64 | aarch64) arch=arm64 ;;
  x86_64 | amd64) arch=amd64 ;;
  *)
    dadudari_emit blocked "" "" "There is no cloudflared build for $(uname -m)."
    exit 0
    ;;
esac
url="https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-darwin-$arch.tgz"
mkdir -p "$DADUDARI_PLUGIN_BIN_DIR" || {
  dadudari_emit broken "" "" "Could not create $DADUDARI_PLUGIN_BIN_DIR."
  exit 0
}
work=$(mktemp -d "$DADUDARI_PLUGIN_DIR/.download.XXXXXX") || {
  dadudari_emit broken "" "" "Could not create a download folder in $DADUDARI_PLUGIN_DIR."
  exit 0
}
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

if ! curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location --connect-timeout 20 \
  --max-time 900 --output "$work/cloudflared.tgz" "$url" 2>"$work/curl.err"; then
  dadudari_emit missing "" "" "Could not download cloudflared: $(dadudari_first_lines "$(cat "$work/curl.err")")" install
  exit 0
fi
if ! tar -xzf "$work/cloudflared.tgz" -C "$work" cloudflared 2>"$work/tar.err" || [ ! -f "$work/cloudflared" ]; then
  dadudari_emit broken "" "" "The cloudflared download is not the expected archive."
  exit 0
fi
chmod 755 "$work/cloudflared"
# Cloudflare signs its macOS builds; one that does not verify is not installed.
if command -v codesign >/dev/null 2>&1; then
  if ! codesign --verify --strict "$work/cloudflared" 2>"$work/codesign.err"; then
    dadudari_emit broken "" "" "The downloaded cloudflared is not validly signed, so it was not installed."
    exit 0
  fi
fi
output=$("$work/cloudflared" --version 2>&1 </dev/null) || {
  dadudari_emit broken "" "" "The downloaded cloudflared does not run: $(dadudari_first_lines "$output")"
  exit 0
}
mv -f "$work/cloudflared" "$DADUDARI_PLUGIN_BIN_DIR/cloudflared" || {
  dadudari_emit broken "" "" "Could not move cloudflared into $DADUDARI_PLUGIN_BIN_DIR."
  exit 0
}
target=$DADUDARI_PLUGIN_BIN_DIR/cloudflared
dadudari_emit ok "$(dadudari_version_in "$output")" "$target" "cloudflared installed at $target."
