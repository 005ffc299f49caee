# What the command's own help lists, for the tests that hold the manual page
# and the completion to it. Sourced.

# help_options VELTRO [COMMAND]: the options of `veltro [COMMAND] --help`,
# one a line (-o,--output gives -o and --output).
help_options() {
  "$@" --help | awk '
    /^[A-Za-z]+:$/ { section = $1; next }
    section == "Options:" && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

# help_commands VELTRO: the commands of `veltro --help`, one a line.
help_commands() {
  "$1" --help | awk '
    /^[A-Za-z]+:$/ { section = $1; next }
    section == "Commands:" && /^  [a-z]/ { print $1 }'
}
