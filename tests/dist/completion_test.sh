#!/usr/bin/env bash
# Runs the bash completion of veltro as bash does on a TAB: with
# bash-completion loaded, COMP_WORDS and COMP_CWORD set for a command line
# whose cursor stands at its end, it calls the completion function and
# compares COMPREPLY with what must be offered. The options offered for each
# command are the ones `veltro COMMAND --help` lists.
#   completion_test.sh VELTRO COMPLETION_SCRIPT
set -o pipefail
export LC_ALL=C
veltro=$(realpath "$1") script=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=help_options.sh
. "$here/help_options.sh"
# shellcheck disable=SC1091
. /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck disable=SC1090
. "$script"
declare -F _veltro >/dev/null || { echo "FAIL: $script defines no _veltro"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch payroll.db requests.csv trace.txt
mkdir results

# complete LINE: what a TAB at the end of LINE offers, sorted, on one line.
# Words are split as readline splits them: at blanks, and around '='.
complete() {
  local line=$1 w
  local -a raw words=()
  read -ra raw <<<"$line"
  for w in "${raw[@]}"; do
    if [[ $w == ?*=* ]]; then
      words+=("${w%%=*}" = "${w#*=}")
    else
      words+=("$w")
    fi
  done
  [[ $line == *' ' ]] && words+=("")
  COMP_LINE=$line COMP_POINT=${#line}
  COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _veltro veltro "${words[-1]}" "${words[-2]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failed=0 passed=0
check() {  # WHAT GOT WANTED
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1: offered [$2], wanted [$3]"
    failed=$((failed + 1))
  fi
}

# line (the cursor at its end) | what is offered
while IFS='|' read -r line wanted; do
  check "'$line'" "$(complete "$line")" "$wanted"
done <<'CASES'
veltro |explain help init quote serve
veltro q|quote
veltro h|help
veltro --|--help --version
veltro help |explain help init quote serve
veltro help qu|quote
veltro help quote |
veltro quote --db |payroll.db requests.csv results trace.txt
veltro quote --db pay|payroll.db
veltro quote --db=pay|payroll.db
veltro quote --trace tr|trace.txt
veltro quote --db payroll.db -o res|results
veltro quote --db payroll.db --output=re|requests.csv results
veltro quote --db payroll.db --format |csv jsonl table
veltro quote --db payroll.db --format t|table
veltro quote --db payroll.db --format j|jsonl
veltro explain --format |json text
veltro quote -d |';' '|' , tab
veltro quote --output-delimiter |';' '|' , tab
veltro quote --output-delimiter=t|tab
veltro explain --delimiter t|tab
veltro quote --jobs |
veltro quote -j |
veltro quote --db payroll.db -j 4 req|requests.csv
veltro quote --output|--output --output-delimiter
veltro quote --db payroll.db --jobs 4 req|requests.csv
veltro quote --db payroll.db --no-warnings|--no-warnings
veltro init pay|payroll.db
veltro explain --db payroll.db r|requests.csv results
veltro s|serve
veltro serve --token-file tr|trace.txt
veltro serve --db payroll.db --listen |
veltro serve --db payroll.db --max-body |
veltro serve --db payroll.db |
veltro frobnicate |
CASES

# Every option the command's help lists, and no other, for each command.
sorted() { sort | tr '\n' ' ' | sed 's/ $//'; }
check "the commands" "$(complete 'veltro ')" "$(help_commands "$veltro" | sorted)"
check "veltro's options" "$(complete 'veltro -')" "$(help_options "$veltro" | sorted)"
for command in $(help_commands "$veltro"); do
  check "the options of $command" "$(complete "veltro $command -")" "$(help_options "$veltro" "$command" | sorted)"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
