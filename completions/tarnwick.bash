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

# Succeeds when the program has a token at hand that it will not renew:
# TARNWICK_TOKEN, or the credentials file of a browser sign-in whose access
# token ("expires_at", Unix seconds) holds for more than 120 seconds yet. A
# renewal could outlast the time completion allows, and the program does
# not let itself be stopped in the middle of one.
_tarnwick_has_token() {
  [[ -n ${TARNWICK_TOKEN-} ]] && return 0
  local dir file text now re expires
  case ${OSTYPE-} in
    darwin*) dir=${HOME-}/Library/Application\ Support ;;
    msys* | cygwin*) dir=${APPDATA-} ;;
    *) if [[ ${XDG_CONFIG_HOME-} == /* ]]; then dir=$XDG_CONFIG_HOME; else dir=${HOME-}/.config; fi ;;
  esac
  file=$dir/tarnwick/credentials.json
  [[ -f $file && -r $file ]] || return 1
  text=$(<"$file") 2>/dev/null || return 1
  # The member's last value counts; its name in any letter case. A quote
  # inside a JSON string is escaped, so the name with its quotes is a name.
  re=${text##*\"[eE][xX][pP][iI][rR][eE][sS]_[aA][tT]\"}
  [[ $re != "$text" ]] || return 1
  text=$re
  re='^[[:space:]]*:[[:space:]]*(-?[0-9]{1,18})[[:space:]]*[,}]'
  [[ $text =~ $re ]] || return 1
  # 10#: leading zeros do not make it octal.
  expires=${BASH_REMATCH[1]}
  if [[ $expires == -* ]]; then expires=$((-10#${expires#-})); else expires=$((10#$expires)); fi
  now=${EPOCHSECONDS-}
  [[ -n $now ]] || now=$(date +%s 2>/dev/null) || return 1
  ((now < expires - 120))
}

# Runs the program with the given words, its standard error dropped, and
# ends it when it takes longer than 1.5 seconds: a TERM, and after half a
# second more (the program closes its session on TERM) a KILL, to its
# process group as timeout does.
_tarnwick_run() {
  _tarnwick_has_token || return 1
  if command -v timeout >/dev/null 2>&1; then
    timeout -k 0.5 1.5 "$@"
  elif command -v gtimeout >/dev/null 2>&1; then
    gtimeout -k 0.5 1.5 "$@"
  else
    perl -e 'use Time::HiRes qw(alarm);
      my $pid = fork; defined $pid or exit 125;
      if (!$pid) { setpgrp; exec { $ARGV[0] } @ARGV; exit 127 }
      $SIG{ALRM} = sub { kill TERM => -$pid; $SIG{ALRM} = sub { kill KILL => -$pid }; alarm 0.5 };
      alarm 1.5;
      waitpid $pid, 0;
      exit($? & 127 ? 124 : $? >> 8)' "$@"
  fi 2>/dev/null </dev/null
}

# Sets _tarnwick_value to the text of a JSON string's inside, its escapes
# decoded (\uXXXX into UTF-8). Fails for a NUL, which no shell word holds.
_tarnwick_unjson() {
  local rest=$1 fmt= lit c hex cp pct=%
  while [[ $rest == *\\* ]]; do
    lit=${rest%%\\*}
    fmt+=${lit//$pct/$pct$pct}
    rest=${rest#*\\}
    c=${rest:0:1}
    rest=${rest:1}
    case $c in
      b | f | n | r | t) fmt+=\\$c ;;
      \\) fmt+='\\' ;;
      u)
        hex=${rest:0:4}
        [[ $hex == [0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F] ]] || return 1
        rest=${rest:4}
        cp=$((16#$hex))
        # A surrogate pair makes one character.
        if ((cp >= 0xD800 && cp < 0xDC00)) && [[ $rest == \\u[dD][c-fC-F][0-9a-fA-F][0-9a-fA-F]* ]]; then
          cp=$((0x10000 + ((cp - 0xD800) << 10) + (16#${rest:2:4} - 0xDC00)))
          rest=${rest:6}
        fi
        if ((cp == 0)); then
          return 1
        elif ((cp < 0x80)); then
          printf -v c '\\%03o' "$cp"
        elif ((cp < 0x800)); then
          printf -v c '\\%03o' $((0xC0 | cp >> 6)) $((0x80 | (cp & 63)))
        elif ((cp < 0x10000)); then
          printf -v c '\\%03o' $((0xE0 | cp >> 12)) $((0x80 | (cp >> 6 & 63))) $((0x80 | (cp & 63)))
        else
          printf -v c '\\%03o' $((0xF0 | cp >> 18)) $((0x80 | (cp >> 12 & 63))) \
            $((0x80 | (cp >> 6 & 63))) $((0x80 | (cp & 63)))
        fi
        fmt+=$c ;;
      *) fmt+=${c//$pct/$pct$pct} ;;
    esac
  done
  fmt+=${rest//$pct/$pct$pct}
  printf -v _tarnwick_value -- "$fmt"
}

# Reads the command line up to the cursor as the shell will parse it, and
# sets:
#   _tarnwick_words  the words before the one being completed, unquoted;
#   _tarnwick_word   the word being completed, unquoted;
#   _tarnwick_text   the end of that word that readline replaces: after the
#                    quote still open, or else after its last unquoted
#                    word-break character (the whole word when none);
#   _tarnwick_quote  the quote still open: ', " or $ (for $'), or empty;
#   _tarnwick_whole  set when readline replaces the whole word.
# Without COMP_LINE (the function called by hand), the line is COMP_WORDS
# up to COMP_CWORD.
_tarnwick_parse() {
  local line i n c q= esc= word= raw= started= qstart=0 bstart=0 oct
  if [[ -n ${COMP_LINE+set} && -n ${COMP_POINT-} ]]; then
    line=${COMP_LINE:0:COMP_POINT}
  else
    line=${COMP_WORDS[*]:0:COMP_CWORD+1}
  fi
  _tarnwick_words=()
  n=${#line}
  for ((i = 0; i < n; i++)); do
    c=${line:i:1}
    if [[ -n $esc ]]; then
      # The character after a backslash.
      esc=
      raw+=$c
      case $q in
        \$)
          case $c in
            n) word+=$'\n' ;; t) word+=$'\t' ;; r) word+=$'\r' ;; a) word+=$'\a' ;;
            b) word+=$'\b' ;; f) word+=$'\f' ;; v) word+=$'\v' ;; e | E) word+=$'\e' ;;
            [0-7])
              oct=$c
              while ((${#oct} < 3)) && [[ ${line:i+1:1} == [0-7] ]]; do
                oct+=${line:i+1:1}
                i=$((i + 1))
                raw+=${line:i:1}
              done
              printf -v c "\\$oct"
              word+=$c ;;
            *) word+=$c ;;
          esac ;;
        \")
          if [[ $c == [\$\`\"\\] ]]; then
            word+=$c
          elif [[ $c != $'\n' ]]; then
            word+=\\$c
          fi ;;
        *) [[ $c == $'\n' ]] || word+=$c ;;
      esac
      continue
    fi
    if [[ -z $q && ( $c == ' ' || $c == $'\t' || $c == $'\n' ) ]]; then
      [[ -n $started ]] && _tarnwick_words+=("$word")
      word= raw= started= qstart=0 bstart=0
      continue
    fi
    started=1
    raw+=$c
    case $q in
      \') if [[ $c == \' ]]; then q=; else word+=$c; fi ;;
      \$ | \")
        if [[ $c == \\ ]]; then
          esc=1
        elif [[ $c == \' && $q == \$ || $c == \" && $q == \" ]]; then
          q=
        else
          word+=$c
        fi ;;
      *)
        case $c in
          \\) esc=1 ;;
          \' | \") q=$c qstart=${#raw} ;;
          \$)
            if [[ ${line:i+1:1} == \' ]]; then
              i=$((i + 1))
              raw+=\'
              q=\$ qstart=${#raw}
            else
              word+=$c
            fi ;;
          *)
            word+=$c
            [[ ${COMP_WORDBREAKS-} == *"$c"* ]] && bstart=${#raw} ;;
        esac ;;
    esac
  done
  _tarnwick_word=$word
  _tarnwick_quote=$q
  _tarnwick_whole=
  [[ -z $q && $bstart == 0 ]] && _tarnwick_whole=1
  if [[ -n $q ]]; then
    _tarnwick_text=${raw:qstart}
  else
    _tarnwick_text=${raw:bstart}
  fi
  # A backslash at the end escapes nothing yet: the value put in replaces it.
  [[ -n $esc ]] && _tarnwick_text=${_tarnwick_text%\\}
}

# Adds VALUE, which begins with the word being completed, to the values
# offered, as the text that makes the shell read the word as VALUE: what
# readline replaces, then the rest quoted as the quote still open wants.
# Readline closes an open quote after a single value unless that value
# ends in the quote's character; such a value closes its quote itself.
_tarnwick_add() {
  local rest=${1:${#_tarnwick_word}} q= c i close
  case $_tarnwick_quote in
    '')
      if [[ -n $rest ]]; then
        printf -v q %q "$rest"
        q=${q//\\,/,}
      fi ;;
    \') q=${rest//\'/\'\\\'\'} ;;
    \")
      q=${rest//\\/\\\\}
      q=${q//\$/\\\$}
      q=${q//\`/\\\`}
      q=${q//\"/\\\"}
      # History expansion takes "!" even within double quotes.
      q=${q//!/\"\\!\"} ;;
    \$)
      for ((i = 0; i < ${#rest}; i++)); do
        c=${rest:i:1}
        case $c in
          \\) q+='\\' ;;
          \' | [[:cntrl:]]) printf -v c '\\%03o' "'$c"; q+=$c ;;
          *) q+=$c ;;
        esac
      done ;;
  esac
  close=$_tarnwick_quote
  [[ $close == \$ ]] && close=\'
  [[ -n $close && $q == *"$close" ]] && q+=$close
  COMPREPLY+=("$_tarnwick_text$q")
}

# Offers those of the values (one a line, each perhaps a JSON string's
# inside with its escapes) that begin with the word being completed; with
# ITEMS, with the part of the word after its last comma.
_tarnwick_offer() {
  local IFS=$'\n' v want=$_tarnwick_word head= glob=
  local -a values matches=()
  # The values are words, not patterns.
  [[ $- == *f* ]] || glob=1
  set -f
  values=($1)
  if [[ ${2-} == items && $want == *,* ]]; then
    head=${want%,*},
    want=${want##*,}
  fi
  for v in "${values[@]}"; do
    if [[ $v == *\\* ]]; then
      _tarnwick_unjson "$v" || continue
      v=$_tarnwick_value
    fi
    [[ $v == "$want"* ]] && matches+=("$head$v")
  done
  if [[ -n $_tarnwick_whole ]]; then
    # The whole word is replaced: each value quoted by one printf (%q
    # writes no line feed). A comma needs no backslash where the braces
    # have theirs.
    if ((${#matches[@]})); then
      printf -v v '%q\n' "${matches[@]}"
      COMPREPLY+=(${v//\\,/,})
    fi
  else
    for v in "${matches[@]}"; do _tarnwick_add "$v"; done
  fi
  [[ -n $glob ]] && set +f
  return 0
}

# Offers those of the fixed words (separated by spaces) that begin with the
# word being completed.
_tarnwick_fixed() {
  local nl=$'\n'
  _tarnwick_offer "${1// /$nl}"
}

# Offers the values of KEY of the items a listing shows: the members, six
# spaces in, of the objects in the arrays of the indented JSON the program
# prints. The words after KEY are the command to run; a first word "items"
# is passed to _tarnwick_offer. Nothing on any failure.
_tarnwick_listed() {
  local items= key values
  if [[ $1 == items ]]; then
    items=items
    shift
  fi
  key=$1
  shift
  values=$(
    set -o pipefail
    _tarnwick_run "$@" | LC_ALL=C sed -n 's/^      "'"$key"'": "\(.*\)",\{0,1\}$/\1/p'
  ) || return 0
  _tarnwick_offer "$values" $items
}

_tarnwick() {
  local prog cmd sub first=1 n f
  local -a prefix=()
  COMPREPLY=()
  _tarnwick_parse
  prog=${_tarnwick_words[0]}
  [[ $prog == '~/'* ]] && prog=${HOME-}/${prog#'~/'}
  # "--profile PROFILE_ID" may come before the command.
  if [[ ${_tarnwick_words[1]-} == --profile ]]; then
    if ((${#_tarnwick_words[@]} == 2)); then
      _tarnwick_listed id "$prog" profiles
      return 0
    fi
    first=3
    prefix=(--profile "${_tarnwick_words[2]}")
  fi
  # The word being completed, counted from the command word (1).
  n=$((${#_tarnwick_words[@]} - first + 1))
  cmd=${_tarnwick_words[first]-}
  sub=${_tarnwick_words[first + 1]-}
  case "$n $cmd" in
    1\ *)
      if ((first == 1)); then
        _tarnwick_fixed "$_tarnwick_commands $_tarnwick_front"
      else
        _tarnwick_fixed "$_tarnwick_commands"
      fi ;;
    '2 pause')
      # In the order of the hours where readline can keep it (bash 4.4).
      compopt -o nosort 2>/dev/null
      _tarnwick_fixed "$_tarnwick_hours" ;;
    '2 setup') _tarnwick_fixed "$_tarnwick_platforms" ;;
    '2 activity') _tarnwick_listed items id "$prog" devices ;;
    '2 remove-rule') _tarnwick_listed id "$prog" "${prefix[@]}" rules ;;
    '2 call') _tarnwick_listed name "$prog" tools ;;
    2\ *) _tarnwick_fixed "$(_tarnwick_subwords "$cmd")" ;;
    '3 download')
      # OUTPUT_FILE: a new file's name.
      if declare -F _filedir >/dev/null; then
        _filedir
      elif compopt -o filenames 2>/dev/null; then
        while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -- "$_tarnwick_word")
      else
        # bash 3.2: no compopt, so the names are quoted here.
        while IFS= read -r f; do _tarnwick_add "$f"; done < <(compgen -f -- "$_tarnwick_word")
      fi ;;
    '3 setup' | '4 download')
      _tarnwick_listed id "$prog" devices ;;
    *)
      case "$n $cmd $sub" in
        '3 profile clone' | '3 profile remove')
          _tarnwick_listed id "$prog" profiles ;;
        '3 device assign' | '3 device group' | '3 device remove' | '4 test check')
          _tarnwick_listed id "$prog" devices ;;
        '4 device add') _tarnwick_fixed "$_tarnwick_platforms" ;;
        '4 device assign' | '5 device add')
          _tarnwick_listed items id "$prog" profiles ;;
      esac ;;
  esac
  return 0
}
complete -F _tarnwick tarnwick
