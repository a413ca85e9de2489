// `completion powershell`: a script for PowerShell that completes kiv-tools'
// commands and options, made from the manager's own command table, and the
// registered command names, which it asks kiv-tools for as it completes.
#include "session.h"

namespace kiv_tools {

namespace {

// A list of texts as PowerShell writes one: @('a', 'b').
std::string list_of(const std::vector<std::string> &texts) {
    // The separator goes before each text but the first, and an empty vector gives @(), which
    // PowerShell reads as an empty array. Texts go in unescaped, so none may hold a single quote.
    std::string out = "@(";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", '" : "'") + texts[i] + "'";
    return out + ")";
}

} // namespace

std::string completion_script() {
    std::string commands, options, valued, naming;
    // One pass over the table fills four pieces of script: the command names, the options of each
    // command, the options that take a value, and the commands whose operands are registered
    // names.
    for (const CommandShape &c : command_shapes()) {
        commands += std::string(commands.empty() ? "" : ", ") + "'" + c.name + "'";
        // Entries of a PowerShell hashtable may be parted by line breaks, so this piece ends each
        // entry with one and needs no commas, unlike the other three.
        options += std::string("        '") + c.name + "' = " + list_of(c.options) + "\n";
        if (c.names_commands) naming += std::string(naming.empty() ? "" : ", ") + "'" + c.name + "'";
        for (const std::string &o : c.options_taking_a_value)
            valued += std::string(valued.empty() ? "" : ", ") + "'" + o + "'";
    }
    // An option listed twice does no harm, as the script only asks whether the list contains a
    // word.
    for (const std::string &o : global_options_taking_a_value())
        valued += std::string(valued.empty() ? "" : ", ") + "'" + o + "'";
    // The script finds the command by walking the words already typed. An option in $takesValue
    // swallows the word after it, so in `--home D:\x add` the command is add, not the path. If the
    // word being completed is itself such a value, the script offers nothing. For registered names
    // it runs the program as it was typed with `list --json`, so new commands appear without
    // making the script anew; error output is dropped, and no answer means no candidates.
    return "# kiv-tools completion for PowerShell: add\n"
           "#     kiv-tools completion powershell | Out-String | Invoke-Expression\n"
           "# to your profile ($PROFILE).\n"
           "Register-ArgumentCompleter -Native -CommandName 'kiv-tools', 'kiv-tools.exe' -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $commands = @(" +
           commands +
           ")\n"
           "    $globalOptions = " +
           list_of(global_options()) +
           "\n"
           "    $options = @{\n" +
           options +
           "    }\n"
           "    $takesValue = @(" +
           valued +
           ")\n"
           "    $namesCommands = @(" +
           naming +
           ")\n"
           "    # The words before the one being completed.\n"
           "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 |\n"
           "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })\n"
           "    $command = $null\n"
           "    $afterValueOption = $false\n"
           "    foreach ($word in $words) {\n"
           "        if ($afterValueOption) { $afterValueOption = $false; continue }\n"
           "        if ($takesValue -contains $word) { $afterValueOption = $true; continue }\n"
           "        if (-not $command -and -not $word.StartsWith('-')) { $command = $word }\n"
           "    }\n"
           "    if ($afterValueOption) { return }\n"
           "    $candidates = @()\n"
           "    if ($wordToComplete.StartsWith('-')) {\n"
           "        $candidates = $globalOptions\n"
           "        if ($command -and $options.ContainsKey($command)) { $candidates += $options[$command] }\n"
           "    } elseif (-not $command) {\n"
           "        $candidates = $commands\n"
           "    } elseif ($command -eq 'completion') {\n"
           "        $candidates = @('powershell')\n"
           "    } elseif ($namesCommands -contains $command) {\n"
           "        $listed = & $commandAst.CommandElements[0].ToString() list --json 2>$null | ConvertFrom-Json\n"
           "        if ($listed) { $candidates = @($listed.commands | ForEach-Object { $_.name }) }\n"
           "    }\n"
           "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | Sort-Object -Unique | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}

// The output is piped straight into Invoke-Expression, so nothing but the script may be written to
// it; a status line would be run as PowerShell.
int command_completion(Session &s) {
    s.out.out += completion_script();
    return kSuccess;
}

} // namespace kiv_tools
