# bash completion for tarnwick                             -*- shell-script -*-
# Installed as share/bash-completion/completions/tarnwick; or load it with
#   source tarnwick.bash

# The command words, and the words that may follow some of them. The
# front words come only first, never after "--profile PROFILE_ID".
_tarnwick_commands='tools status pause resume profiles profile countries parental activity topic allow block rules remove-rule devices device setup explain test download call'
_tarnwick_front='login logout version help --profile --help --version'
# The PLATFORM of "setup" and "device add"; the service may know more.
_tarnwick_platforms='generic windows linux mac iphone ipad apple'
# The HOURS of "pause".
_tarnwick_hours='1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23'

_tarnwick_subwords() {
  case $1 in
    profile) echo 'create clone remove' ;;
    countries) echo 'list set clear' ;;
    parental) echo 'apply' ;;
    topic) echo 'preview enable disable' ;;
    device) echo 'add assign group remove' ;;
    test) echo 'start check' ;;
    download) echo 'mac iphone ipad apple windows linux' ;;
  esac
}

# Succeeds when the program has a token at hand: TARNWICK_TOKEN, or the
# credentials file of a browser sign-in.
_tarnwick_has_token() {
  [[ -n ${TARNWICK_TOKEN-} ]] && return 0
  local dir
  case ${OSTYPE-} in
    darwin*) dir=${HOME-}/Library/Application\ Support ;;
    msys* | cygwin*) dir=${APPDATA-} ;;
    *) if [[ ${XDG_CONFIG_HOME-} == /* ]]; then dir=$XDG_CONFIG_HOME; else dir=${HOME-}/.config; fi ;;
  esac
  [[ -f $dir/tarnwick/credentials.json ]]
}

# Runs the program with the given words for at most about 2 seconds, its
# standard error and failures dropped. Prints its output only when it
# succeeded.
_tarnwick_run() {
  _tarnwick_has_token || return 1
  local out
  if command -v timeout >/dev/null 2>&1; then
    out=$(timeout 2 "$@" 2>/dev/null </dev/null)
  elif command -v gtimeout >/dev/null 2>&1; then
    out=$(gtimeout 2 "$@" 2>/dev/null </dev/null)
  else
    # The alarm outlives exec and ends the program.
    out=$(perl -e 'alarm shift; exec @ARGV or exit 1' 2 "$@" 2>/dev/null </dev/null)
  fi || return 1
  printf '%s\n' "$out"
}

# Prints the values of KEY of the items a listing shows: the members, six
# spaces in, of the objects in the arrays of the indented JSON the program
# prints. The words after KEY are the command to run.
_tarnwick_listed() {
  local key=$1 out line re
  shift
  out=$(_tarnwick_run "$@") || return 0
  re='^      "'$key'": "([^"\\]+)",?$'
  while IFS= read -r line; do
    [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  done <<<"$out"
}

# Offers the given words for the word being completed; with ITEMS, only for
# the part after its last comma.
_tarnwick_offer() {
  local words=$1 head=
  if [[ ${2-} == items && $cur == *,* ]]; then
    head=${cur%,*},
  fi
  mapfile -t COMPREPLY < <(compgen -P "$head" -W "$words" -- "${cur#"$head"}")
}

_tarnwick() {
  local cur=${COMP_WORDS[COMP_CWORD]} first=1 prog=${COMP_WORDS[0]}
  local -a prefix=()
  COMPREPLY=()
  # "--profile PROFILE_ID" may come before the command.
  if [[ ${COMP_WORDS[1]-} == --profile ]]; then
    if ((COMP_CWORD == 2)); then
      _tarnwick_offer "$(_tarnwick_listed id "$prog" profiles)"
      return 0
    fi
    first=3
    prefix=(--profile "${COMP_WORDS[2]}")
  fi
  # The word being completed, counted from the command word (1).
  local n=$((COMP_CWORD - first + 1)) cmd=${COMP_WORDS[first]-} sub=${COMP_WORDS[first + 1]-}
  case "$n $cmd" in
    1\ *)
      if ((first == 1)); then
        _tarnwick_offer "$_tarnwick_commands $_tarnwick_front"
      else
        _tarnwick_offer "$_tarnwick_commands"
      fi ;;
    '2 pause') _tarnwick_offer "$_tarnwick_hours" ;;
    '2 setup') _tarnwick_offer "$_tarnwick_platforms" ;;
    '2 activity') _tarnwick_offer "$(_tarnwick_listed id "$prog" devices)" items ;;
    '2 remove-rule') _tarnwick_offer "$(_tarnwick_listed id "$prog" "${prefix[@]}" rules)" ;;
    '2 call') _tarnwick_offer "$(_tarnwick_listed name "$prog" tools)" ;;
    2\ *) _tarnwick_offer "$(_tarnwick_subwords "$cmd")" ;;
    '3 download')
      # OUTPUT_FILE: a new file's name.
      if declare -F _filedir >/dev/null; then
        _filedir
      else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi ;;
    '3 setup' | '4 download')
      _tarnwick_offer "$(_tarnwick_listed id "$prog" devices)" ;;
    *)
      case "$n $cmd $sub" in
        '3 profile clone' | '3 profile remove')
          _tarnwick_offer "$(_tarnwick_listed id "$prog" profiles)" ;;
        '3 device assign' | '3 device group' | '3 device remove' | '4 test check')
          _tarnwick_offer "$(_tarnwick_listed id "$prog" devices)" ;;
        '4 device add') _tarnwick_offer "$_tarnwick_platforms" ;;
        '4 device assign' | '5 device add')
          _tarnwick_offer "$(_tarnwick_listed id "$prog" profiles)" items ;;
      esac ;;
  esac
  return 0
}
complete -F _tarnwick tarnwick
