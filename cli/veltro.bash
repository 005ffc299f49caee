# bash completion for veltro: its commands, each command's options, the
# values --format and the delimiters take, the command names after help, and
# file names where an option or the command's operand takes one. Installed as
# share/bash-completion/completions/veltro, where bash-completion loads it
# the first time a veltro command line is completed; it uses that package's
# helpers (_init_completion, _filedir).
#
# The lists below are the options `veltro COMMAND --help` prints;
# tests/dist/completion_test.sh holds them to it.

_veltro()
{
    local cur prev words cword split
    _init_completion -s || return

    # The command is the first word after veltro that is not an option: the
    # options before it take no value.
    local command= i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done

    local options
    case $command in
        '')
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-h --help -V --version' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'init quote explain serve help' -- "$cur"))
            fi
            return
            ;;
        init) options='-h --help -V --version' ;;
        quote) options='-h --help -V --version --db --trace -j --jobs -o --output --format -d --delimiter
                        --output-delimiter --max-record --no-warnings -q --quiet' ;;
        explain) options='-h --help -V --version --db --format -d --delimiter --max-record' ;;
        serve) options='-h --help -V --version --db --listen -j --jobs --token-file --max-body --queue --timeout' ;;
        help)
            # One command's name, once.
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-h --help -V --version' -- "$cur"))
            elif ((cword == i + 1)); then
                COMPREPLY=($(compgen -W 'init quote explain serve help' -- "$cur"))
            fi
            return
            ;;
        *) return ;;
    esac

    case $prev in
        --db | --trace | -o | --output | --token-file)
            _filedir
            return
            ;;
        --format)
            if [[ $command == quote ]]; then
                COMPREPLY=($(compgen -W 'csv jsonl table' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'text json' -- "$cur"))
            fi
            return
            ;;
        -d | --delimiter | --output-delimiter)
            # Any one character but a quote or a line end; the usual ones are
            # offered, the semicolon and the pipe quoted: bare, they would end
            # the command.
            local value
            for value in , "';'" "'|'" tab; do
                [[ $value == "$cur"* ]] && COMPREPLY+=("$value")
            done
            return
            ;;
        -j | --jobs | --listen | --max-body | --queue | --timeout)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # The operand: init's database, quote's and explain's requests file;
    # serve takes none.
    [[ $command == serve ]] && return
    _filedir
}
complete -F _veltro veltro
