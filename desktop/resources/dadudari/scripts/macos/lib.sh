# What the installer's POSIX scripts share: the JSON result line they end
# with, and reading and comparing version numbers. Sourced, never run.

# Programs are looked for on the user's PATH as the installer passed it; the
# tools these scripts use themselves come from the system folders as well.
dadudari_search_path=${PATH:-}
PATH=${PATH:+$PATH:}/usr/bin:/bin:/usr/sbin:/sbin
export PATH

# A JSON string holding $1.
dadudari_json_string() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g' |
    tr -d '\000-\010\013-\037' | awk 'NR > 1 { printf "\\n" } { printf "%s", $0 }')"
}

# A JSON string holding $1, or null when $1 is empty.
dadudari_json_or_null() {
  if [ -n "$1" ]; then dadudari_json_string "$1"; else printf 'null'; fi
}

# The result line: dadudari_emit <status> <version> <path> <message> [action...]
# (empty version, path or message for none).
dadudari_emit() {
  _status=$1 _version=$2 _path=$3 _message=$4
  shift 4
  _actions=""
  for _action in "$@"; do
    _actions="${_actions:+$_actions,}$(dadudari_json_string "$_action")"
  done
  printf '{"status":%s,"version":%s,"path":%s,"message":%s,"actions":[%s]}\n' \
    "$(dadudari_json_string "$_status")" "$(dadudari_json_or_null "$_version")" \
    "$(dadudari_json_or_null "$_path")" "$(dadudari_json_or_null "$_message")" "$_actions"
}

# The first dotted version number in $1 ("v22.4.1" gives 22.4.1).
dadudari_version_in() {
  printf '%s\n' "$1" | sed -n 's/^[^0-9]*\([0-9][0-9]*\(\.[0-9][0-9]*\)\{1,\}\).*/\1/p' | sed -n 1p
}

# Whether version $1 is at least version $2 (three numeric parts compared).
dadudari_version_at_least() {
  awk -v have="$1" -v need="$2" 'BEGIN {
    n = split(have, h, "."); m = split(need, w, ".")
    for (i = 1; i <= 3; i++) {
      a = (i <= n) ? h[i] + 0 : 0; b = (i <= m) ? w[i] + 0 : 0
      if (a > b) exit 0
      if (a < b) exit 1
    }
    exit 0
  }'
}

# The first three lines of $1, joined, for a message.
dadudari_first_lines() {
  printf '%s\n' "$1" | sed -n '1,3p' | awk 'NR > 1 { printf " " } { printf "%s", $0 }'
}

# The executable file $1 names on PATH (or $1 itself when it holds a "/"),
# printed; fails when there is none. Builtins and functions do not count.
dadudari_find_program() {
  case "$1" in
    */*)
      if [ -f "$1" ] && [ -x "$1" ]; then printf '%s\n' "$1"; return 0; fi
      return 1
      ;;
  esac
  _rest=$dadudari_search_path
  while [ -n "$_rest" ]; do
    _dir=${_rest%%:*}
    case "$_rest" in *:*) _rest=${_rest#*:} ;; *) _rest="" ;; esac
    [ -n "$_dir" ] || _dir=.
    if [ -f "$_dir/$1" ] && [ -x "$_dir/$1" ]; then
      printf '%s\n' "$_dir/$1"
      return 0
    fi
  done
  return 1
}
