# bash completion for mcast(1) and designer(1), installed under both names. The commands, the
# options and which options take a value come from the tool's own --help, so that they never
# fall behind the program.

# The help's option lines: "  -g,--group TEXT   ..." takes a value, "  --json   ..." does not.
_skylark_help_options() {
  "$1" $2 --help 2>/dev/null | grep -E '^  -'
}

_skylark_tool() {
  local cur prev words cword
  _init_completion || return
  local tool=${1##*/} command="" i
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} != -* ]]; then
      command=${words[i]}
      break
    fi
  done
  if [[ -z $command ]]; then
    local commands
    commands=$("$1" --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
    COMPREPLY=($(compgen -W "$commands $(_parse_help "$1")" -- "$cur"))
    return
  fi

  case $tool/$prev in
    mcast/-i | mcast/--interface)
      COMPREPLY=($(compgen -W "$(command ls /sys/class/net 2>/dev/null)" -- "$cur"))
      return
      ;;
    mcast/--file)
      _filedir
      return
      ;;
    designer/--package)
      _filedir so
      return
      ;;
  esac
  if [[ $prev == -* ]] && _skylark_help_options "$1" "$command" |
    grep -E '^  (-[[:alnum:]],)?--[[:alnum:]-]+ [A-Z]' | grep -qE -- "(^  |,)$prev( |,)"; then
    return  # a value of the user's own
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_parse_help "$1" "$command --help")" -- "$cur"))
  elif [[ $tool == designer ]]; then
    [[ $command == palette ]] && _filedir so || _filedir
  fi
} &&
  complete -F _skylark_tool mcast designer
