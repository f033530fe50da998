# bash completion for boardline                             -*- shell-script -*-
#
# Installed as share/bash-completion/completions/boardline. Before "--" it
# offers boardline's options, a folder after --logs, nothing after --jobs
# and --http (a number, an address) and files elsewhere (the plan, the
# record, the report, the token file); after "--" the
# words are boardctl's job, whose files it offers.

_boardline_options="--record --logs --boardctl --jobs --report --plain --http --serve --token-file --version --help"

_boardline() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    fi
  done
  case $prev in
    --logs) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    --jobs | --http) COMPREPLY=(); return ;;
    --record | --report | --boardctl | --token-file) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_boardline_options --" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _boardline boardline
