# bash completion for velloran-regex: its options and modifier letters; the subject file is
# completed by bash's default completion.
_velloran_regex() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == -m ]]; then
    mapfile -t COMPREPLY < <(compgen -W "i r s g m x -g -s" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-m --matches --count --bytes --dump --backtrack --linear
      --help --version --" -- "$cur")
  fi
}
complete -o bashdefault -o default -F _velloran_regex velloran-regex
