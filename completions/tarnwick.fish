# fish completion for tarnwick. Installed as
# share/fish/vendor_completions.d/tarnwick.fish; or copy it to
# ~/.config/fish/completions/.

# The words of the command line before the cursor, without the program and
# a leading "--profile PROFILE_ID"; fails while the cursor is at that id.
function __tarnwick_args
    set -l words (commandline -opc)
    set -e words[1]
    if test "$words[1]" = --profile
        test (count $words) -ge 2; or return 1
        set -e words[1..2]
    end
    set -q words[1]; and printf '%s\n' $words
    return 0
end

# The cursor is at the command word.
function __tarnwick_at_command
    set -l args (__tarnwick_args); or return 1
    test (count $args) -eq 0
end

# The cursor is at the word after the command word $argv[1].
function __tarnwick_after
    set -l args (__tarnwick_args); or return 1
    test (count $args) -eq 1; and test "$args[1]" = $argv[1]
end

# The cursor is at download's OUTPUT_FILE.
function __tarnwick_at_download_file
    set -l args (__tarnwick_args); or return 1
    test (count $args) -eq 2; and test "$args[1]" = download
end

complete -c tarnwick -f
complete -c tarnwick -n 'test (count (commandline -opc)) -eq 1' -l profile -x -d 'Run the command for a profile'
complete -c tarnwick -n 'test (count (commandline -opc)) -eq 1' -l help -d 'Print the usage text'
complete -c tarnwick -n 'test (count (commandline -opc)) -eq 1' -l version -d 'Print the version'
complete -c tarnwick -n 'test (count (commandline -opc)) -eq 1' -a 'login logout version help'
complete -c tarnwick -n __tarnwick_at_command -a 'tools status pause resume profiles profile countries parental activity topic allow block rules remove-rule devices device setup explain test download call'
complete -c tarnwick -n '__tarnwick_after profile' -a 'create clone remove'
complete -c tarnwick -n '__tarnwick_after countries' -a 'list set clear'
complete -c tarnwick -n '__tarnwick_after parental' -a 'apply'
complete -c tarnwick -n '__tarnwick_after topic' -a 'preview enable disable'
complete -c tarnwick -n '__tarnwick_after device' -a 'add assign group remove'
complete -c tarnwick -n '__tarnwick_after test' -a 'start check'
complete -c tarnwick -n '__tarnwick_after download' -a 'mac iphone ipad apple windows linux'
complete -c tarnwick -n __tarnwick_at_download_file -F
