# bash completion for tarnwick                             -*- shell-script -*-
# Installed as share/bash-completion/completions/tarnwick; or load it with
#   source tarnwick.bash

# The command words, and the words that may follow some of them. The
# front words come only first, never after "--profile PROFILE_ID".
_tarnwick_words='tools status pause resume profiles profile countries parental activity topic allow block rules remove-rule devices device setup explain test download call'
_tarnwick_front='login logout version help --profile --help --version'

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

_tarnwick() {
  local cur=${COMP_WORDS[COMP_CWORD]} first=1
  COMPREPLY=()
  # "--profile PROFILE_ID" may come before the command.
  if [[ ${COMP_WORDS[1]-} == --profile ]]; then
    ((COMP_CWORD == 2)) && return 0
    first=3
  fi
  local pos=$((COMP_CWORD - first)) words
  if ((pos == 0)); then
    words=$_tarnwick_words
    ((first == 1)) && words+=" $_tarnwick_front"
  elif ((pos == 1)); then
    words=$(_tarnwick_subwords "${COMP_WORDS[first]}")
  elif ((pos == 2)) && [[ ${COMP_WORDS[first]} == download ]]; then
    # OUTPUT_FILE: a new file's name.
    if declare -F _filedir >/dev/null; then
      _filedir
    else
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi
  [[ -n ${words-} ]] && mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}
complete -F _tarnwick tarnwick
