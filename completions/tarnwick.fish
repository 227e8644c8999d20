# fish completion for tarnwick. Installed as
# share/fish/vendor_completions.d/tarnwick.fish; or copy it to
# ~/.config/fish/completions/.

# The fixed values of a list, one "word<TAB>description" a line: "commands",
# "front" (the words offered only first, never after "--profile
# PROFILE_ID"), a command word's sub-words, "platforms" (the PLATFORM of
# "setup" and "device add"; the service may know more) and "hours" (of
# "pause").
function __tarnwick_values
    switch $argv[1]
        case commands
            printf '%s\t%s\n' \
                tools 'List the tools of the service' \
                status 'Show the profile' \
                pause 'Pause filtering' \
                resume 'Resume filtering' \
                profiles 'List the profiles' \
                profile 'Create, clone or remove a profile' \
                countries 'List, set or clear the blocked countries' \
                parental 'Apply the parental-control preset' \
                activity 'Summarise the activity' \
                topic 'Preview, enable or disable a topic filter' \
                allow 'Add an allow rule for a domain' \
                block 'Add a block rule for a domain' \
                rules 'List the domain rules' \
                remove-rule 'Remove a domain rule' \
                devices 'List the devices' \
                device 'Add, assign, group or remove a device' \
                setup 'Show the set-up instructions for a platform' \
                explain 'Explain how a domain is filtered' \
                test 'Start or check a DNS set-up test' \
                download 'Write the set-up file of a device to a new file' \
                call 'Call any tool with a JSON argument object'
        case front
            printf '%s\t%s\n' \
                login 'Sign in through the browser' \
                logout 'Sign out and delete the credentials file' \
                version 'Print the version' \
                help 'Print the usage text' \
                --profile 'Run the command for a profile' \
                --help 'Print the usage text' \
                --version 'Print the version'
        case profile
            printf '%s\t%s\n' \
                create 'Create a profile' \
                clone 'Copy a profile under a new name' \
                remove 'Delete a profile'
        case countries
            printf '%s\t%s\n' \
                list 'Show the blocked countries' \
                set 'Block the given countries' \
                clear 'Unblock every country'
        case parental
            printf '%s\t%s\n' \
                apply 'Apply the parental-control preset'
        case topic
            printf '%s\t%s\n' \
                preview 'Show what the topic filters cover' \
                enable 'Switch a topic filter on' \
                disable 'Switch a topic filter off'
        case device
            printf '%s\t%s\n' \
                add 'Register a device' \
                assign 'Assign a device to profiles' \
                group 'Put a device in a group' \
                remove 'Remove a device'
        case test
            printf '%s\t%s\n' \
                start 'Start a DNS set-up test' \
                check 'Check a DNS set-up test'
        case download
            printf '%s\t%s\n' \
                mac 'Apple configuration profile for a Mac' \
                iphone 'Apple configuration profile for an iPhone' \
                ipad 'Apple configuration profile for an iPad' \
                apple 'Apple configuration profile' \
                windows 'PowerShell set-up script' \
                linux 'Systemd-resolved configuration'
        case platforms
            printf '%s\t%s\n' \
                generic 'Any device (the default of device add)' \
                windows 'Windows computer' \
                linux 'Linux computer' \
                mac 'Mac' \
                iphone 'iPhone' \
                ipad 'iPad' \
                apple 'Apple device'
        case hours
            for h in (seq 1 23)
                test $h -eq 1; and printf '1\tPause for 1 hour\n'; or printf '%s\tPause for %s hours\n' $h $h
            end
    end
end

# Succeeds when the program has a token at hand: TARNWICK_TOKEN, or the
# credentials file of a browser sign-in.
function __tarnwick_has_token
    test -n "$TARNWICK_TOKEN"; and return 0
    set -l dir
    switch (uname -s)
        case Darwin
            set dir "$HOME/Library/Application Support"
        case 'MSYS*' 'MINGW*' 'CYGWIN*'
            set dir "$APPDATA"
        case '*'
            if string match -q '/*' -- "$XDG_CONFIG_HOME"
                set dir "$XDG_CONFIG_HOME"
            else
                set dir "$HOME/.config"
            end
    end
    test -f "$dir/tarnwick/credentials.json"
end

# Runs the program with the given words for at most about 2 seconds, its
# standard error dropped.
function __tarnwick_run
    if command -q timeout
        timeout 2 $argv 2>/dev/null </dev/null
    else if command -q gtimeout
        gtimeout 2 $argv 2>/dev/null </dev/null
    else
        # The alarm outlives exec and ends the program.
        perl -e 'alarm shift; exec @ARGV or exit 1' 2 $argv 2>/dev/null </dev/null
    end
end

# Prints "id<TAB>description" for each item a listing of the service shows:
# the objects in the arrays of the indented JSON the program prints, whose
# members are six spaces in. The arguments: the member holding the id, the
# members that describe it, "--", and the command to run. Each id follows
# HEAD, the part of the word being completed up to its last comma, when
# the first argument is "--items". Nothing on any failure.
function __tarnwick_listed
    set -l head
    if test "$argv[1]" = --items
        set -e argv[1]
        set head (string match -r '^.*,' -- (commandline -ct))
    end
    set -l key $argv[1]
    set -e argv[1]
    set -l keys
    while set -q argv[1]; and test "$argv[1]" != --
        set -a keys $argv[1]
        set -e argv[1]
    end
    set -e argv[1]
    __tarnwick_has_token; or return 0
    set -l out (__tarnwick_run $argv); or return 0
    set -l names
    set -l values
    for line in $out
        if string match -q '    }*' -- $line
            set -l i (contains -i -- $key $names)
            if test -n "$i"
                set -l text
                for k in $keys
                    set -l j (contains -i -- $k $names)
                    and set -a text $values[$j]
                end
                printf '%s%s\t%s\n' "$head" $values[$i] "$text"
            end
            set names
            set values
        else if set -l m (string match -r -g '^      "([a-z_]+)": "((?:[^"\\\\]|\\\\.)+)",?$' -- $line)
            set -a names $m[1]
            set -a values (string replace -a '\\"' '"' -- $m[2] | string replace -a '\\u0026' '&' |
                string replace -a '\\u003c' '<' | string replace -a '\\u003e' '>' | string replace -a '\\\\' '\\')
        end
    end
end

# The values for the word being completed. download's OUTPUT_FILE is left
# to the file completion below.
function __tarnwick_complete
    set -l words (commandline -opc)
    set -l prog $words[1]
    set -e words[1]
    set -l prefix
    # "--profile PROFILE_ID" may come before the command.
    if test "$words[1]" = --profile
        if test (count $words) -eq 1
            __tarnwick_listed id name -- $prog profiles
            return
        end
        set prefix --profile $words[2]
        set -e words[1..2]
    end
    # The word being completed, counted from the command word (1).
    set -l n (math (count $words) + 1)
    switch "$n $words[1]"
        case '1 *'
            __tarnwick_values commands
            test -z "$prefix"; and __tarnwick_values front
            return
        case '2 pause'
            __tarnwick_values hours
            return
        case '2 setup'
            __tarnwick_values platforms
            return
        case '2 activity'
            __tarnwick_listed --items id label platform -- $prog devices
            return
        case '2 remove-rule'
            __tarnwick_listed id kind domain -- $prog $prefix rules
            return
        case '2 call'
            __tarnwick_listed name description -- $prog tools
            return
        case '2 *'
            __tarnwick_values $words[1]
            return
    end
    switch "$n $words[1] $words[2]"
        case '3 setup *' '4 download *' '3 device assign' '3 device group' '3 device remove' '4 test check'
            __tarnwick_listed id label platform -- $prog devices
        case '3 profile clone' '3 profile remove'
            __tarnwick_listed id name -- $prog profiles
        case '4 device add'
            __tarnwick_values platforms
        case '4 device assign' '5 device add'
            __tarnwick_listed --items id name -- $prog profiles
    end
end

# The cursor is at download's OUTPUT_FILE.
function __tarnwick_at_download_file
    set -l words (commandline -opc)
    set -e words[1]
    test "$words[1]" = --profile; and set -e words[1..2]
    test (count $words) -eq 2; and test "$words[1]" = download
end

complete -c tarnwick -f -a '(__tarnwick_complete)'
complete -c tarnwick -n __tarnwick_at_download_file -F
