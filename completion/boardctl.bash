# bash completion for boardctl                              -*- shell-script -*-
#
# Installed as share/bash-completion/completions/boardctl, where
# bash-completion loads it the first time boardctl is completed; it can also
# be sourced by hand.
#
# boardctl reads its command line strictly by position: -r and -w take three
# values and -u a letter, a firmware file and up to three "address length
# file" groups, whatever those words look like ("-1" is a length, not an
# option). So the words before the cursor are walked the way the tool walks
# them, to know what the word under the cursor stands for.

# Where the pseudo-terminals are; tests point it at a made-up tree.
_boardctl_devdir=${_boardctl_devdir:-/dev}

# The long options, each only as the first argument.
_boardctl_long_options="--help --version --port-claim --list-ports"

# The ports to offer for the word $1, named as -c takes them. The serial
# ports come from the tool itself ($2 --list-ports: the names its own hints
# give, a by-id link followed by its node in parentheses), so the two never
# disagree.
_boardctl_ports() {
  local cur=$1 tool=$2 line path
  local -a names=()
  # The command word as typed: a "~/" in it is not expanded yet.
  # shellcheck disable=SC2088
  [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
  while IFS= read -r line; do
    line=${line%% *}
    [[ -n $line && $line == "$cur"* ]] && names+=("$line")
  done < <("$tool" --list-ports 2>/dev/null)
  # Pseudo-terminals (boardsim prints pts/N) are no serial ports of the
  # machine: their names are completed as paths, once asked for by name.
  if [[ $cur == pts/* ]]; then
    for path in "$_boardctl_devdir"/pts/[0-9]*; do
      [[ -e $path ]] || continue
      path=${path#"$_boardctl_devdir"/}
      [[ $path == "$cur"* ]] && names+=("$path")
    done
  fi
  # Boards behind a serial server: the URL forms, plain and inside TLS, once
  # a letter asks for them (the host and port are the user's to type).
  local scheme
  for scheme in rfc2217:// tcp:// rfc2217+tls:// tcp+tls://; do
    [[ -n $cur && $scheme == "$cur"* && $scheme != "$cur" ]] && names+=("$scheme")
  done
  COMPREPLY=("${names[@]}")
  # A URL prefix is not a whole word: no blank after it.
  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *:// ]] && compopt -o nospace 2>/dev/null
  return 0
}

_boardctl_files() {
  if declare -F _filedir >/dev/null; then
    _filedir
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
  fi
}

# The values an update with letter $1 takes after the letter: the firmware
# file, then the address, length and file of two or three groups. With a
# letter other than M and N, a third group follows only when a non-empty word
# stands where its address would be ("group3").
_boardctl_update_values() {
  case $1 in
    M) echo "file" ;;
    N) echo "file addr len file addr len file addr len file" ;;
    *) echo "file addr len file addr len file group3" ;;
  esac
}

_boardctl() {
  # _init_completion sets all four.
  # shellcheck disable=SC2034
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n : || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]-}
  fi
  COMPREPLY=()

  # pending: what the next words are owed to the last option, in order.
  local -a pending=()
  local i j word kind rest ended=0
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if ((${#pending[@]})); then
      kind=${pending[0]}
      pending=("${pending[@]:1}")
      case $kind in
        letter) read -ra pending <<<"$(_boardctl_update_values "${word:0:1}")" ;;
        group3)
          # An empty word is not taken, and it ends the options.
          if [[ -n $word ]]; then pending=(len file); else ended=1 && break; fi
          ;;
      esac
      continue
    fi
    # A long option is one only as the first word: --port-claim takes ports
    # from there on, the others take nothing.
    if ((i == 1)) && [[ $word == --?* ]]; then
      if [[ $word == --port-claim ]]; then pending=(ports); else ended=1; fi
      break
    fi
    # "--" and the first word that is no option end the options.
    if [[ $word == -- || $word != -?* ]]; then
      ended=1
      break
    fi
    # A cluster of letters; the first one that takes a value ends it, and
    # the value is the rest of the word or the next word.
    for ((j = 1; j < ${#word}; j++)); do
      rest=${word:j+1}
      case ${word:j:1} in
        c) [[ -z $rest ]] && pending=(port) ;;
        f | o) [[ -z $rest ]] && pending=(file) ;;
        q) [[ -z $rest ]] && pending=(line) ;;
        r | w) if [[ -z $rest ]]; then pending=(addr len file); else pending=(len file); fi ;;
        u)
          if [[ -z $rest ]]; then
            pending=(letter)
          else
            read -ra pending <<<"$(_boardctl_update_values "${rest:0:1}")"
          fi
          ;;
        *) continue ;;
      esac
      break
    done
  done
  ((ended)) && return

  if ((${#pending[@]})); then
    case ${pending[0]} in
      port | ports)
        # A name that starts with a slash is a path, taken as given.
        if [[ $cur == /* ]]; then
          _boardctl_files "$cur"
        else
          _boardctl_ports "$cur" "${words[0]}"
        fi
        ;;
      letter) mapfile -t COMPREPLY < <(compgen -W "M A N" -- "$cur") ;;
      file) _boardctl_files "$cur" ;;
      *) ;; # addresses, lengths and script lines: nothing to offer
    esac
  elif ((cword == 1)) && [[ $cur == --* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_boardctl_long_options" -- "$cur")
  elif [[ -z $cur || $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-b -c -f -k -n -o -p -q -r -R -s -uM -uA -uN -v -w" -- "$cur")
  fi
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
  fi
} && complete -F _boardctl boardctl
