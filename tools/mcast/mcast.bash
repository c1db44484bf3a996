# bash completion for mcast(1). The commands and their options come from mcast's own --help,
# so that they never fall behind the program.

_mcast_commands() {
  "$1" --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }'
}

_mcast() {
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
    COMPREPLY=($(compgen -W '$(_mcast_commands "$1") --help --version' -- "$cur"))
    return
  fi

  case $prev in
    -i | --interface)
      COMPREPLY=($(compgen -W '$(command ls /sys/class/net 2>/dev/null)' -- "$cur"))
      return
      ;;
    --file)
      _filedir
      return
      ;;
    -g | --group | -p | --port | --sndbuf | --rcvbuf | --count | --seconds | --repeat | \
      --rate | --nick | --interval | --window)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '$(_parse_help "$1" "$command --help")' -- "$cur"))
  fi
} &&
  complete -F _mcast mcast
