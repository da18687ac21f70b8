#!/usr/bin/env bash
# Writes the bash completion of vtxflash from its own --help (and every subcommand's), so the
# completion knows exactly the subcommands and options the program has.
#   scripts/completion.sh PROGRAM > vtxflash
set -euo pipefail
program=$1
help_of() { "$program" "$@" --help; }
listed() { awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'; }
# The option names of a help's "Options:" part: "-y,--yes" gives "-y --yes".
options_of() {
  awk '/^Options:/ { on = 1; next } /^$/ { on = 0 } on && /^  -/ { print $1 }' | tr ',' '\n' |
    grep '^-' | tr '\n' ' ' | sed 's/ $//'
}
commands=$(help_of | listed | tr '\n' ' ' | sed 's/ $//')
global=$(help_of | options_of)

cat <<HEAD
# bash completion for vtxflash; generated from its help by scripts/completion.sh.
_vtxflash() {
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
    local commands="$commands"
    local global="$global"
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " \$commands " in *" \${COMP_WORDS[i]} "*) command=\${COMP_WORDS[i]}; break ;; esac
    done
    if [[ -z \$command ]]; then
        COMPREPLY=(\$(compgen -W "\$commands \$global" -- "\$cur"))
        return
    fi
    local words="" nested=""
    case \$command in
HEAD
# The values a positional takes from a fixed set ("WHAT TEXT:{topology,raid}" gives the words).
choices_of() { { grep -oE '^  [A-Z]+ [A-Z]+:\{[^}]*\}' || true; } | sed 's/.*{//; s/}//' | tr ',' ' '; }
for command in $commands; do
  nested=$( (help_of "$command" | listed; help_of "$command" | choices_of) | tr '\n' ' ' |
    sed 's/ *$//')
  # Options the global list has already are not offered twice.
  own=$(for option in $(help_of "$command" | options_of); do
    case " $global " in *" $option "*) ;; *) printf '%s ' "$option" ;; esac
  done | sed 's/ $//')
  printf '        %s) nested="%s" words="%s" ;;\n' "$command" "$nested" "$own"
done
cat <<'TAIL'
    esac
    case $prev in
        --log | --backup | --update)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$words $global" -- "$cur"))
        return
    fi
    # Whole-disk nodes (no partitions), firmware images and directories.
    local disks
    disks=$(lsblk -dnpo NAME 2>/dev/null | tr '\n' ' ')
    COMPREPLY=($(compgen -W "$nested $disks" -- "$cur"))
    local IFS=$'\n'
    # A plain glob: it needs no extglob, so it works without the bash-completion package too.
    COMPREPLY+=($(compgen -f -X '!*.[bB][iI][nN]' -- "$cur") $(compgen -d -S / -- "$cur"))
}
complete -o filenames -F _vtxflash vtxflash
TAIL
