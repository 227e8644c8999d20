# PowerShell completion for tarnwick. Load it from your profile:
#   . C:\path\to\tarnwick.ps1

Register-ArgumentCompleter -Native -CommandName tarnwick, tarnwick.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The command words, and the words that may follow some of them.
    $commands = @('tools', 'status', 'pause', 'resume', 'profiles', 'profile', 'countries', 'parental', 'activity', 'topic', 'allow', 'block', 'rules', 'remove-rule', 'devices', 'device', 'setup', 'explain', 'test', 'download', 'call')
    $subwords = @{
        'profile' = @('create', 'clone', 'remove')
        'countries' = @('list', 'set', 'clear')
        'parental' = @('apply')
        'topic' = @('preview', 'enable', 'disable')
        'device' = @('add', 'assign', 'group', 'remove')
        'test' = @('start', 'check')
        'download' = @('mac', 'iphone', 'ipad', 'apple', 'windows', 'linux')
    }

    # The words before the one being completed, without the program and a
    # leading "--profile PROFILE_ID".
    $before = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    # Only first, never after "--profile PROFILE_ID".
    $options = @('login', 'logout', 'version', 'help', '--profile', '--help', '--version')
    if ($before.Count -ge 1 -and $before[0] -eq '--profile') {
        if ($before.Count -eq 1) { return }
        $before = @($before | Select-Object -Skip 2)
        $options = @()
    }

    $candidates = @()
    if ($before.Count -eq 0) {
        $candidates = $commands + $options
    } elseif ($before.Count -eq 1 -and $subwords.ContainsKey($before[0])) {
        $candidates = $subwords[$before[0]]
    } else {
        # Anything else, download's OUTPUT_FILE included: PowerShell's own
        # file name completion.
        return
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
