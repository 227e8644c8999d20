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

# Succeeds when the program has a token at hand that it will not renew:
# TARNWICK_TOKEN, or the credentials file of a browser sign-in whose access
# token ("expires_at", Unix seconds) holds for more than 120 seconds yet. A
# renewal could outlast the time completion allows, and the program does
# not let itself be stopped in the middle of one.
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
    set -l file "$dir/tarnwick/credentials.json"
    test -f "$file" -a -r "$file"; or return 1
    set -l text (string collect <"$file"); or return 1
    # The member's last value counts; its name in any letter case. A quote
    # inside a JSON string is escaped, so the name with its quotes is a name.
    set -l rest (string match -r -g '(?si)^.*"expires_at"(.*)$' -- "$text"); or return 1
    set -l expires (string match -r -g '^\s*:\s*(-?)0*(\d{1,18})\s*[,}]' -- "$rest"); or return 1
    set -l now (date +%s); or return 1
    test "$now" -lt (math "$expires[1]$expires[2] - 120")
end

# Runs the program with the given words, its standard error dropped, and
# ends it when it takes longer than 1.5 seconds: a TERM, and after half a
# second more (the program closes its session on TERM) a KILL, to its
# process group as timeout does.
function __tarnwick_run
    if command -q timeout
        timeout -k 0.5 1.5 $argv 2>/dev/null </dev/null
    else if command -q gtimeout
        gtimeout -k 0.5 1.5 $argv 2>/dev/null </dev/null
    else
        perl -e 'use Time::HiRes qw(alarm);
            my $pid = fork; defined $pid or exit 125;
            if (!$pid) { setpgrp; exec { $ARGV[0] } @ARGV; exit 127 }
            $SIG{ALRM} = sub { kill TERM => -$pid; $SIG{ALRM} = sub { kill KILL => -$pid }; alarm 0.5 };
            alarm 1.5;
            waitpid $pid, 0;
            exit($? & 127 ? 124 : $? >> 8)' $argv 2>/dev/null </dev/null
    end
end

# Prints "id<TAB>description" and a NUL for each item a listing of the
# service shows: the objects in the arrays of the indented JSON the program
# prints, whose members are six spaces in. The arguments: the member holding
# the id, the members that describe it, "--", and the command to run. Each
# id follows HEAD, the part of the word being completed up to its last
# comma, when the first argument is "--items". Nothing on any failure (a
# listing cut short has no closing brace). fish quotes what it puts in; an
# id with a tab, which would end it, is left out.
#
# awk reads the listing and decodes the JSON escapes (in the C locale, so
# that %c writes one byte): a loop in fish over every line would take
# seconds for a long listing. It ends each item with \001, which tr turns
# into a NUL; an id holding \001 is left out.
function __tarnwick_listed
    set -lx __tarnwick_head ''
    if test "$argv[1]" = --items
        set -e argv[1]
        set __tarnwick_head (string match -r '^.*,' -- (commandline -ct)); or set __tarnwick_head ''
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
    __tarnwick_run $argv | env LC_ALL=C awk -v key=$key -v keys="$keys" '
        function hex(s,   i, c, n) {
            n = 0
            for (i = 1; i <= 4; i++) {
                c = index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
                if (c < 0) return -1
                n = n * 16 + c
            }
            return n
        }
        function utf8(c) {
            if (c < 128) return sprintf("%c", c)
            if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
            if (c < 65536) return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
            return sprintf("%c%c%c%c", 240 + int(c / 262144), 128 + int(c / 4096) % 64, 128 + int(c / 64) % 64, 128 + c % 64)
        }
        # The text of a JSON string inside; bad is set for a NUL.
        function unjson(s,   out, i, c, n, lo) {
            out = ""
            while ((i = index(s, "\\\\")) > 0) {
                out = out substr(s, 1, i - 1)
                c = substr(s, i + 1, 1)
                s = substr(s, i + 2)
                if (c == "n") out = out "\n"
                else if (c == "t") out = out "\t"
                else if (c == "r") out = out "\r"
                else if (c == "b") out = out "\b"
                else if (c == "f") out = out "\f"
                else if (c == "u") {
                    n = hex(s)
                    if (n <= 0) { bad = 1; return "" }
                    s = substr(s, 5)
                    if (n >= 55296 && n < 56320 && substr(s, 1, 2) == "\\\\u") {
                        lo = hex(substr(s, 3))
                        if (lo >= 56320 && lo < 57344) {
                            n = 65536 + (n - 55296) * 1024 + lo - 56320
                            s = substr(s, 7)
                        }
                    }
                    out = out utf8(n)
                } else out = out c
            }
            return out s
        }
        BEGIN { n = split(keys, describe, " "); head = ENVIRON["__tarnwick_head"] }
        { last = $0 }
        /^    }/ {
            if (key in item) {
                bad = 0
                id = unjson(item[key])
                text = ""
                for (i = 1; i <= n; i++)
                    if (item[describe[i]] != "") text = text (text == "" ? "" : " ") unjson(item[describe[i]])
                gsub(/[[:cntrl:]]/, " ", text)
                if (!bad && id !~ /[\t\001]/) record[++records] = head id "\t" text "\001"
            }
            split("", item)
            next
        }
        /^      "[a-z_]+": ".*",?$/ {
            name = $0
            sub(/^      "/, "", name)
            sub(/".*/, "", name)
            value = $0
            sub(/^      "[a-z_]+": "/, "", value)
            sub(/",?$/, "", value)
            item[name] = value
        }
        END {
            if (last != "}") exit
            for (i = 1; i <= records; i++) printf "%s", record[i]
        }' | tr '\001' '\000'
end

# The values for the word being completed, each followed by a NUL (an id
# may hold a line feed). download's OUTPUT_FILE is left to the file
# completion below.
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
            __tarnwick_values commands | string join0
            test -z "$prefix"; and __tarnwick_values front | string join0
            return
        case '2 pause'
            __tarnwick_values hours | string join0
            return
        case '2 setup'
            __tarnwick_values platforms | string join0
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
            __tarnwick_values $words[1] | string join0
            return
    end
    switch "$n $words[1] $words[2]"
        case '3 setup *' '4 download *' '3 device assign' '3 device group' '3 device remove' '4 test check'
            __tarnwick_listed id label platform -- $prog devices
        case '3 profile clone' '3 profile remove'
            __tarnwick_listed id name -- $prog profiles
        case '4 device add'
            __tarnwick_values platforms | string join0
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

complete -c tarnwick -f -a '(__tarnwick_complete | string split0)'
complete -c tarnwick -n __tarnwick_at_download_file -F
