# bash completion for designer(1). The commands and their options come from designer's own
# --help, so that they never fall behind the program.

_designer_commands() {
  "$1" --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }'
}

_designer() {
  local cur prev words cword
  _init_completion || return

  local command="" i
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} != -* ]]; then
      command=${words[i]}
      break
    fi
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W '$(_designer_commands "$1") --help' -- "$cur"))
    return
  fi

  case $prev in
    --package)
      _filedir so
      return
      ;;
    --root | --count | --seconds | --port)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '$(_parse_help "$1" "$command --help")' -- "$cur"))
  elif [[ $command == palette ]]; then
    _filedir so
  else
    _filedir
  fi
} &&
  complete -F _designer designer
