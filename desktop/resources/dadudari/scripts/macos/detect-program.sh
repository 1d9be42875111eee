# Whether DADUDARI_PROGRAM is in the item's managed folder or on PATH, and
# which version it reports when run with DADUDARI_VERSION_ARG.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/lib.sh"

program=${DADUDARI_PROGRAM:-}
if [ -z "$program" ]; then
  dadudari_emit blocked "" "" "No program is named for ${DADUDARI_ITEM_ID:-this item}."
  exit 0
fi
found=""
if [ -n "${DADUDARI_PLUGIN_BIN_DIR:-}" ] && [ -f "$DADUDARI_PLUGIN_BIN_DIR/$program" ] &&
  [ -x "$DADUDARI_PLUGIN_BIN_DIR/$program" ]; then
  found=$DADUDARI_PLUGIN_BIN_DIR/$program
fi
if [ -z "$found" ]; then
  found=$(dadudari_find_program "$program") || found=""
fi
if [ -z "$found" ]; then
  if [ "${DADUDARI_CAN_INSTALL:-false}" = true ]; then
    dadudari_emit missing "" "" "$program was not found." install
  else
    dadudari_emit missing "" "" "$program was not found on PATH."
  fi
  exit 0
fi
version=""
if [ -n "${DADUDARI_VERSION_ARG:-}" ]; then
  # A program that cannot even print its version (the Git stub of a Mac
  # without developer tools) is there but not usable.
  output=$("$found" "$DADUDARI_VERSION_ARG" 2>&1 </dev/null)
  code=$?
  if [ "$code" -ne 0 ]; then
    dadudari_emit broken "" "$found" "$found $DADUDARI_VERSION_ARG failed: $(dadudari_first_lines "$output")"
    exit 0
  fi
  version=$(dadudari_version_in "$output")
fi
dadudari_emit ok "$version" "$found" "$program found at $found."
