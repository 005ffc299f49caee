#!/usr/bin/env bash
# The manual page renders without a single warning of man or troff, and is
# true to the command: it names every command and every option that the
# command's help lists, every environment variable the sources read, and
# the version that `veltro --version` prints.
#   man_page_test.sh MAN_PAGE VELTRO SOURCE_DIR
set -o pipefail
export LC_ALL=C.UTF-8 MANWIDTH=80
page=$1 veltro=$2 src=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=help_options.sh
. "$here/help_options.sh"

failed=0 passed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then fail "rendering warns: $warnings"; else passed=$((passed + 1)); fi

text=$(man -E UTF-8 -l "$page" 2>/dev/null | col -b)
[ -n "$text" ] || { echo "FAIL: $page renders as nothing"; exit 1; }

# names WHAT NAME...: each NAME stands in the page as a word of its own.
names() {
  local what=$1 name
  shift
  for name in "$@"; do
    if grep -Eq -- "(^|[^-[:alnum:]_])${name}([^-[:alnum:]_]|$)" <<<"$text"; then
      passed=$((passed + 1))
    else
      fail "the page does not name $what $name"
    fi
  done
}

commands=$(help_commands "$veltro")
# shellcheck disable=SC2086
names "the command" $commands
# shellcheck disable=SC2046
names "veltro's option" $(help_options "$veltro")
for command in $commands; do
  # shellcheck disable=SC2046
  names "the option of $command" $(help_options "$veltro" "$command")
done

# The environment section, up to the next heading.
environment=$(awk '/^ENVIRONMENT$/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$text")
for variable in $(grep -rhoE 'getenv\("[A-Za-z_]+"\)' "$src/cli" "$src/host" "$src/calc" "$src/runtime" |
                  sed -E 's/getenv\("(.*)"\)/\1/' | sort -u); do
  if grep -qw -- "$variable" <<<"$environment"; then
    passed=$((passed + 1))
  else
    fail "ENVIRONMENT does not name $variable, which the sources read"
  fi
done

version=$("$veltro" --version)
if grep -qF -- "$version" <<<"$text"; then passed=$((passed + 1)); else fail "the page does not say '$version'"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
