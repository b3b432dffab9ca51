# bash completion for velloran-harvest: its options, and file names for the options that take a
# file and for the operands (bash's default completion).
_velloran_harvest() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    -e | --regexp) return ;;
    -j | --threads)
      mapfile -t COMPREPLY < <(compgen -W "1 2 4 8 16 32 64" -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-r --recursive -z --decompress -u --unique -c --count
      -n --line-number -H --with-filename -Z --null --json --crlf -o --output --list -e --regexp
      -f --file --https -j --threads --help --version --" -- "$cur")
  fi
}
complete -o bashdefault -o default -F _velloran_harvest velloran-harvest
