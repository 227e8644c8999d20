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

    # Succeeds when the program has a token at hand: TARNWICK_TOKEN, or the
    # credentials file of a browser sign-in.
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
        Test-Path -LiteralPath (Join-Path (Join-Path $dir 'tarnwick') 'credentials.json') -PathType Leaf
    }

    # The items a listing of the service shows, each as @{ Id; Text }: the
    # objects in the arrays of the JSON object the program prints. $key
    # names the member holding the id, $describe the members that describe
    # it, $arguments the command to run. The program gets about 2 seconds;
    # nothing comes back on any failure.
    $listed = {
        param([string]$key, [string[]]$describe, [string[]]$arguments)
        if (-not (& $hasToken)) { return }
        try {
            $program = Get-Command -Name $commandAst.CommandElements[0].ToString() -CommandType Application -ErrorAction Stop |
                Select-Object -First 1
            $start = [System.Diagnostics.ProcessStartInfo]::new($program.Source)
            $start.Arguments = ($arguments | ForEach-Object { '"' + ($_ -replace '"', '\"') + '"' }) -join ' '
            $start.UseShellExecute = $false
            $start.CreateNoWindow = $true
            $start.RedirectStandardOutput = $true
            $start.RedirectStandardError = $true
            $start.StandardOutputEncoding = [System.Text.Encoding]::UTF8
            $process = [System.Diagnostics.Process]::Start($start)
            $out = $process.StandardOutput.ReadToEndAsync()
            $null = $process.StandardError.ReadToEndAsync()
            if (-not $process.WaitForExit(2000)) {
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
                if ($id -isnot [string] -or -not $id) { continue }
                $text = @($describe | ForEach-Object { $item.$_ } | Where-Object { $_ -is [string] -and $_ }) -join ' '
                @{ Id = $id; Text = $(if ($text) { $text } else { $id }) }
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
        $candidates += foreach ($word in $list.Keys) { @{ Id = $word; Text = $list[$word] } }
    }
    # A listing that gave nothing leaves $candidates $null, which a pipeline
    # would pass on once.
    $candidates | Where-Object { $_ -and $_.Id -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_.Id, $_.Id, 'ParameterValue', $_.Text)
    }
}
