#!/usr/bin/env bash
# Keeps vtxflash(1) in step with the program: every subcommand and every option that vtxflash
# accepts (from its help and each subcommand's) is in the page, and every option the page names
# is one vtxflash accepts. The page renders at 80 columns without warnings, no line wider, and
# none of the help parser's leftovers.
#   tests/package/manpage_test.sh VTXFLASH PAGE
set -euo pipefail
vtxflash=$1 page=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/manpage-warnings.$$") ||
  fail "man cannot render $page"
warnings=$(cat "${TMPDIR:-/tmp}/manpage-warnings.$$"); rm -f "${TMPDIR:-/tmp}/manpage-warnings.$$"
[ -z "$warnings" ] || fail "man warns: $warnings"
wide=$(awk 'length($0) > 80' <<<"$rendered")
[ -z "$wide" ] || fail "lines wider than 80 columns:
$wide"
for leftover in 'TEXT REQUIRED' 'INT:INT' 'UINT' ' TEXT ' 'Excludes:' '\.\.\.IMAGE'; do
  ! grep -q -- "$leftover" <<<"$rendered" || fail "a help parser's leftover in the page: $leftover"
done
for section in DESCRIPTION COMMANDS "UPDATING AND RECOVERY" "SEVERAL BRIDGES AND STATION MODE" \
  ACCESS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || fail "no section $section"
done

# The commands, nested ones as two words ("register get"), and the options of each.
subcommands() { awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'; }
options() { grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u; }
accepted=$("$vtxflash" --help | options)
commands=()
for command in $("$vtxflash" --help | subcommands); do
  nested=$("$vtxflash" "$command" --help | subcommands)
  # A command with subcommands of its own may have options of its own too (history's filters).
  commands+=("$command")
  for word in $nested; do commands+=("$command $word"); done
done
for command in "${commands[@]}"; do
  # shellcheck disable=SC2086 # a nested command is two words
  help=$("$vtxflash" $command --help)
  grep -q "vtxflash $command" <<<"$rendered" || fail "the page has no part for '$command'"
  for option in $(sed '/^Global options/,$d' <<<"$help" | options); do
    [ "$option" = -h ] || [ "$option" = --help ] && continue
    grep -q -- "$option" <<<"$rendered" || fail "'$command $option' is not in the page"
    accepted+=$'\n'"$option"
  done
done
for option in $(grep -oE '(^|[ (,])--[a-z][a-z-]*' <<<"$rendered" | sed 's/^[ (,]//' | sort -u); do
  grep -qx -- "$option" <<<"$accepted" || fail "the page names $option, which vtxflash does not accept"
done
for option in --json --verbose --quiet --log --answer-wait --version; do
  grep -q -- "$option" <<<"$rendered" || fail "the global option $option is not in the page"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual page in step with vtxflash: ${#commands[@]} commands"
