#!/usr/bin/env bash
# Writes the manual page of a program from its own --help (and every subcommand's), so the page
# cannot drift from the help: the help text goes in as it stands, split into the usual sections
# (the "Exit codes:" and "Examples:" parts of the top-level help become EXIT STATUS and EXAMPLES),
# followed by the sections of EXTRA (files, environment), a roff fragment. Every subcommand the
# help lists gets its own part, nested ones too, so a new subcommand is in the page by itself.
#   scripts/manpage.sh PROGRAM NAME VERSION EXTRA > NAME.1
set -euo pipefail
program=$1 name=$2 version=$3 extra=$4

# Roff-safe text in a no-fill block: backslashes and minus signs escaped, and no line may start
# with a control character.
escape() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"; }
# The help with the program's path (argv[0]) shown as its name.
help_of() { "$program" "$@" --help | sed -e "s#$program#$name#g"; }
block() { echo ".nf"; escape; echo ".fi"; }
# The subcommands a help lists under "Subcommands:", one per line.
listed() { awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'; }
# Every leaf subcommand, as the words that name it ("register get").
leaves() {
  local sub
  for sub in $(help_of "$@" | listed); do
    if help_of "$@" "$sub" | grep -q '^Subcommands:'; then
      leaves "$@" "$sub"
    else
      echo "$* $sub" | sed 's/^ //'
    fi
  done
}

top=$(help_of)
# The first line of the description, up to its first colon: what the program is.
summary=$(printf '%s\n' "$top" | grep -v -m 1 -e '^Usage:' -e '^$' |
  sed -e "s/^$name: //" -e 's/: .*//' -e 's/\.$//')
upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
echo ".TH $upper 1 \"\" \"$name $version\" \"User Commands\""
echo ".SH NAME"
printf '%s \\- %s\n' "$name" "$(printf '%s' "$summary" | escape)"
echo ".SH SYNOPSIS"
printf '%s\n' "$top" | grep -m 1 '^Usage:' | sed 's/^Usage: //' | block
echo ".SH DESCRIPTION"
printf '%s\n' "$top" | awk '/^(Exit codes|Examples):/ { exit } { print }' | grep -v '^Usage:' | block
commands=$(leaves)
if [ -n "$commands" ]; then
  echo ".SH COMMANDS"
  while IFS= read -r command; do
    echo ".SS $command"
    # shellcheck disable=SC2086 # a nested subcommand is two words
    help_of $command | awk '/^Global options/ { exit } { print }' | block
  done <<<"$commands"
fi
if printf '%s\n' "$top" | grep -q '^Exit codes:'; then
  echo ".SH EXIT STATUS"
  printf '%s\n' "$top" | awk '/^Exit codes:/ { on = 1; next } on' | block
fi
if printf '%s\n' "$top" | grep -q '^Examples:'; then
  echo ".SH EXAMPLES"
  printf '%s\n' "$top" | awk '/^Examples:/ { on = 1; next } /^Exit codes:/ { on = 0 } on' | block
fi
cat "$extra"
