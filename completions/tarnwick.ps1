# PowerShell completion for tarnwick. Load it from your profile:
#   . C:\path\to\tarnwick.ps1

Register-ArgumentCompleter -Native -CommandName tarnwick, tarnwick.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The fixed values of each list, word and description: "commands",
    # "front" (the words offered only first, never after "--profile
    # PROFILE_ID"), a command word's sub-words and "platforms" (the PLATFORM
    # of "setup" and "device add"; the service may know more).
    $values = @{
        'commands' = [ordered]@{
            'tools' = 'List the tools of the service'
            'status' = 'Show the profile'
            'pause' = 'Pause filtering'
            'resume' = 'Resume filtering'
            'profiles' = 'List the profiles'
            'profile' = 'Create, clone or remove a profile'
            'countries' = 'List, set or clear the blocked countries'
            'parental' = 'Apply the parental-control preset'
            'activity' = 'Summarise the activity'
            'topic' = 'Preview, enable or disable a topic filter'
            'allow' = 'Add an allow rule for a domain'
            'block' = 'Add a block rule for a domain'
            'rules' = 'List the domain rules'
            'remove-rule' = 'Remove a domain rule'
            'devices' = 'List the devices'
            'device' = 'Add, assign, group or remove a device'
            'setup' = 'Show the set-up instructions for a platform'
            'explain' = 'Explain how a domain is filtered'
            'test' = 'Start or check a DNS set-up test'
            'download' = 'Write the set-up file of a device to a new file'
            'call' = 'Call any tool with a JSON argument object'
        }
        'front' = [ordered]@{
            'login' = 'Sign in through the browser'
            'logout' = 'Sign out and delete the credentials file'
            'version' = 'Print the version'
            'help' = 'Print the usage text'
            '--profile' = 'Run the command for a profile'
            '--help' = 'Print the usage text'
            '--version' = 'Print the version'
        }
        'profile' = [ordered]@{
            'create' = 'Create a profile'
            'clone' = 'Copy a profile under a new name'
            'remove' = 'Delete a profile'
        }
        'countries' = [ordered]@{
            'list' = 'Show the blocked countries'
            'set' = 'Block the given countries'
            'clear' = 'Unblock every country'
        }
        'parental' = [ordered]@{
            'apply' = 'Apply the parental-control preset'
        }
        'topic' = [ordered]@{
            'preview' = 'Show what the topic filters cover'
            'enable' = 'Switch a topic filter on'
            'disable' = 'Switch a topic filter off'
        }
        'device' = [ordered]@{
            'add' = 'Register a device'
            'assign' = 'Assign a device to profiles'
            'group' = 'Put a device in a group'
            'remove' = 'Remove a device'
        }
        'test' = [ordered]@{
            'start' = 'Start a DNS set-up test'
            'check' = 'Check a DNS set-up test'
        }
        'download' = [ordered]@{
            'mac' = 'Apple configuration profile for a Mac'
            'iphone' = 'Apple configuration profile for an iPhone'
            'ipad' = 'Apple configuration profile for an iPad'
            'apple' = 'Apple configuration profile'
            'windows' = 'PowerShell set-up script'
            'linux' = 'Systemd-resolved configuration'
        }
        'platforms' = [ordered]@{
            'generic' = 'Any device (the default of device add)'
            'windows' = 'Windows computer'
            'linux' = 'Linux computer'
            'mac' = 'Mac'
            'iphone' = 'iPhone'
            'ipad' = 'iPad'
            'apple' = 'Apple device'
        }
    }
    # The HOURS of "pause".
    $hours = 1..23

    # Succeeds when the program has a token at hand that it will not renew:
    # TARNWICK_TOKEN, or the credentials file of a browser sign-in whose
    # access token ("expires_at", Unix seconds) holds for more than 120
    # seconds yet. A renewal could outlast the time completion allows, and
    # the program does not let itself be stopped in the middle of one.
    $hasToken = {
        if ($env:TARNWICK_TOKEN) { return $true }
        if ($env:OS -eq 'Windows_NT') {
            $dir = $env:APPDATA
        } elseif ($IsMacOS) {
            $dir = Join-Path $HOME 'Library/Application Support'
        } elseif ($env:XDG_CONFIG_HOME -and $env:XDG_CONFIG_HOME.StartsWith('/')) {
            $dir = $env:XDG_CONFIG_HOME
        } else {
            $dir = Join-Path $HOME '.config'
        }
        if (-not $dir) { return $false }
        $file = Join-Path (Join-Path $dir 'tarnwick') 'credentials.json'
        try {
            # Member names match in any letter case, as the program reads them.
            $record = Get-Content -Raw -LiteralPath $file -ErrorAction Stop | ConvertFrom-Json -ErrorAction Stop
            $expires = $record.expires_at
        } catch {
            return $false
        }
        if ($expires -isnot [int] -and $expires -isnot [long]) { return $false }
        [DateTimeOffset]::UtcNow.ToUnixTimeSeconds() -lt ($expires - 120)
    }

    # A value of the service as a word PowerShell reads back as exactly
    # that value: as it is when it is plain, else in single quotes, each
    # single quote (PowerShell counts the typographic ones too) doubled.
    $quote = {
        param([string]$value)
        if ($value -cmatch '^[A-Za-z0-9_][A-Za-z0-9_.-]*$') { return $value }
        "'" + ($value -replace "['\u2018\u2019\u201A\u201B]", '$0$0') + "'"
    }

    # The items a listing of the service shows, each as @{ Id; Text }: the
    # objects in the arrays of the JSON object the program prints. $key
    # names the member holding the id, $describe the members that describe
    # it, $arguments the command to run. The program gets 1.5 seconds;
    # nothing comes back on any failure.
    $listed = {
        param([string]$key, [string[]]$describe, [string[]]$arguments)
        if (-not (& $hasToken)) { return }
        try {
            $program = Get-Command -Name $commandAst.CommandElements[0].ToString() -CommandType Application -ErrorAction Stop |
                Select-Object -First 1
            $start = [System.Diagnostics.ProcessStartInfo]::new($program.Source)
            # Each word in double quotes; a quote, and the backslashes before
            # a quote or the end, escaped with backslashes.
            $start.Arguments = ($arguments | ForEach-Object {
                    '"' + (($_ -replace '(\\*)"', '$1$1\"') -replace '(\\+)$', '$1$1') + '"'
                }) -join ' '
            $start.UseShellExecute = $false
            $start.CreateNoWindow = $true
            $start.RedirectStandardOutput = $true
            $start.RedirectStandardError = $true
            $start.StandardOutputEncoding = [System.Text.Encoding]::UTF8
            $process = [System.Diagnostics.Process]::Start($start)
            $out = $process.StandardOutput.ReadToEndAsync()
            $null = $process.StandardError.ReadToEndAsync()
            if (-not $process.WaitForExit(1500)) {
                $process.Kill()
                return
            }
            if ($process.ExitCode -ne 0) { return }
            $listing = $out.Result | ConvertFrom-Json -ErrorAction Stop
        } catch {
            return
        }
        foreach ($list in $listing.PSObject.Properties.Value) {
            foreach ($item in @($list)) {
                if ($item -isnot [System.Management.Automation.PSCustomObject]) { continue }
                $id = $item.$key
                # No word holds a NUL.
                if ($id -isnot [string] -or -not $id -or $id.Contains([char]0)) { continue }
                $text = @($describe | ForEach-Object { $item.$_ } | Where-Object { $_ -is [string] -and $_ }) -join ' '
                $shown = $id -replace '[\x00-\x1f]', ' '
                @{ Id = $id; Word = (& $quote $id); Shown = $shown; Text = $(if ($text) { $text -replace '[\x00-\x1f]', ' ' } else { $shown }) }
            }
        }
    }

    # The words before the one being completed, without the program and a
    # leading "--profile PROFILE_ID".
    $before = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    $prefix = @()
    $atProfileId = $false
    if ($before.Count -ge 1 -and $before[0] -eq '--profile') {
        if ($before.Count -eq 1) {
            $atProfileId = $true
        } else {
            $prefix = $before[0..1]
            $before = @($before | Select-Object -Skip 2)
        }
    }

    # The word being completed, counted from the command word (1).
    $n = $before.Count + 1
    $command = "$($before[0])"
    $sub = "$($before[1])"
    # Lists of fixed values, or else the items of a listing.
    $fixed = @()
    $candidates = @()
    if ($atProfileId) {
        $candidates = & $listed 'id' @('name') @('profiles')
    } elseif ($n -eq 1) {
        $fixed = @($values['commands'])
        if ($prefix.Count -eq 0) { $fixed += , $values['front'] }
    } elseif ($n -eq 2 -and $command -eq 'pause') {
        $pause = [ordered]@{}
        foreach ($h in $hours) { $pause["$h"] = "Pause for $h hour$(if ($h -ne 1) { 's' })" }
        $fixed = @($pause)
    } elseif (($n -eq 2 -and $command -eq 'setup') -or ($n -eq 4 -and "$command $sub" -eq 'device add')) {
        $fixed = @($values['platforms'])
    } elseif ($n -eq 2 -and $command -eq 'remove-rule') {
        $candidates = & $listed 'id' @('kind', 'domain') ($prefix + @('rules'))
    } elseif ($n -eq 2 -and $command -eq 'call') {
        $candidates = & $listed 'name' @('description') @('tools')
    } elseif ($n -eq 2 -and $values.ContainsKey($command) -and $command -notin 'commands', 'front', 'platforms') {
        $fixed = @($values[$command])
    } elseif (($n -eq 2 -and $command -eq 'activity') -or
        ($n -eq 3 -and ($command -eq 'setup' -or ("$command $sub" -in 'device assign', 'device group', 'device remove'))) -or
        ($n -eq 4 -and ($command -eq 'download' -or "$command $sub" -eq 'test check'))) {
        $candidates = & $listed 'id' @('label', 'platform') @('devices')
    } elseif (($n -eq 3 -and "$command $sub" -in 'profile clone', 'profile remove') -or
        ($n -eq 4 -and "$command $sub" -eq 'device assign') -or ($n -eq 5 -and "$command $sub" -eq 'device add')) {
        $candidates = & $listed 'id' @('name') @('profiles')
    } else {
        # Anything else, download's OUTPUT_FILE included: PowerShell's own
        # file name completion.
        return
    }
    foreach ($list in $fixed) {
        $candidates += foreach ($word in $list.Keys) { @{ Id = $word; Word = $word; Shown = $word; Text = $list[$word] } }
    }
    # The word being completed as PowerShell reads it: in single quotes
    # (a doubled quote is one), in double quotes or bare (a backtick escapes
    # the character after it).
    $typed = $wordToComplete
    if ($typed -match "^['\u2018\u2019\u201A\u201B]") {
        $typed = $typed.Substring(1) -replace "(['\u2018\u2019\u201A\u201B])['\u2018\u2019\u201A\u201B]?", '$1'
    } else {
        $typed = $typed -replace '^["\u201C\u201D\u201E]', '' -replace '`(.)', '$1'
    }
    # A listing that gave nothing leaves $candidates $null, which a pipeline
    # would pass on once.
    $candidates | Where-Object { $_ -and $_.Id.StartsWith($typed, [System.StringComparison]::OrdinalIgnoreCase) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_.Word, $_.Shown, 'ParameterValue', $_.Text)
    }
}
