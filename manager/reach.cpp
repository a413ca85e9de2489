// Whether a user reaches the commands by typing their names.
#include "reach.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/path.h>
#include <zul/span.h>

#include "files.h"
#include "problem.h"
#include "registry.h"

namespace kiv_tools {

namespace {

// What cmd.exe runs itself, whatever PATH holds.
constexpr std::string_view kCmdBuiltins[] = {
    "assoc", "break",    "call",  "cd",    "chdir",  "cls",   "color", "copy", "date",   "del",    "dir",
    "echo",  "endlocal", "erase", "exit",  "for",    "ftype", "goto",  "if",   "md",     "mkdir",  "mklink",
    "move",  "path",     "pause", "popd",  "prompt", "pushd", "rd",    "rem",  "ren",    "rename", "rmdir",
    "set",   "setlocal", "shift", "start", "time",   "title", "type",  "ver",  "verify", "vol",
};

// The aliases PowerShell defines before any profile runs, with the commands
// they stand for (Windows PowerShell 5.1, which every Windows since 10 has).
struct Alias {
    // Lower case, because shadowed_commands compares it byte for byte with the command's name and
    // folds no case.
    std::string_view name;
    // Goes into the text of a finding and plays no part in the match.
    std::string_view command;
};
// Scanned from end to end without stopping at a hit, so the order is free, but a name entered
// twice would be reported twice.
constexpr Alias kPowerShellAliases[] = {
    {"ac", "Add-Content"},
    {"cat", "Get-Content"},
    {"cd", "Set-Location"},
    {"chdir", "Set-Location"},
    {"clc", "Clear-Content"},
    {"clear", "Clear-Host"},
    {"clhy", "Clear-History"},
    {"cli", "Clear-Item"},
    {"clp", "Clear-ItemProperty"},
    {"cls", "Clear-Host"},
    {"clv", "Clear-Variable"},
    {"compare", "Compare-Object"},
    {"copy", "Copy-Item"},
    {"cp", "Copy-Item"},
    {"cpi", "Copy-Item"},
    {"cpp", "Copy-ItemProperty"},
    {"curl", "Invoke-WebRequest"},
    {"cvpa", "Convert-Path"},
    {"dbp", "Disable-PSBreakpoint"},
    {"del", "Remove-Item"},
    {"diff", "Compare-Object"},
    {"dir", "Get-ChildItem"},
    {"ebp", "Enable-PSBreakpoint"},
    {"echo", "Write-Output"},
    {"epal", "Export-Alias"},
    {"epcsv", "Export-Csv"},
    {"erase", "Remove-Item"},
    {"etsn", "Enter-PSSession"},
    {"exsn", "Exit-PSSession"},
    {"fc", "Format-Custom"},
    {"fhx", "Format-Hex"},
    {"fl", "Format-List"},
    {"foreach", "ForEach-Object"},
    {"ft", "Format-Table"},
    {"fw", "Format-Wide"},
    {"gal", "Get-Alias"},
    {"gbp", "Get-PSBreakpoint"},
    {"gc", "Get-Content"},
    {"gcb", "Get-Clipboard"},
    {"gci", "Get-ChildItem"},
    {"gcm", "Get-Command"},
    {"gcs", "Get-PSCallStack"},
    {"gdr", "Get-PSDrive"},
    {"ghy", "Get-History"},
    {"gi", "Get-Item"},
    {"gin", "Get-ComputerInfo"},
    {"gjb", "Get-Job"},
    {"gl", "Get-Location"},
    {"gm", "Get-Member"},
    {"gmo", "Get-Module"},
    {"gp", "Get-ItemProperty"},
    {"gps", "Get-Process"},
    {"gpv", "Get-ItemPropertyValue"},
    {"group", "Group-Object"},
    {"gsn", "Get-PSSession"},
    {"gsv", "Get-Service"},
    {"gtz", "Get-TimeZone"},
    {"gu", "Get-Unique"},
    {"gv", "Get-Variable"},
    {"gwmi", "Get-WmiObject"},
    {"h", "Get-History"},
    {"history", "Get-History"},
    {"icm", "Invoke-Command"},
    {"iex", "Invoke-Expression"},
    {"ihy", "Invoke-History"},
    {"ii", "Invoke-Item"},
    {"ipal", "Import-Alias"},
    {"ipcsv", "Import-Csv"},
    {"ipmo", "Import-Module"},
    {"ipsn", "Import-PSSession"},
    {"irm", "Invoke-RestMethod"},
    {"ise", "powershell_ise.exe"},
    {"iwmi", "Invoke-WmiMethod"},
    {"iwr", "Invoke-WebRequest"},
    {"kill", "Stop-Process"},
    {"lp", "Out-Printer"},
    {"ls", "Get-ChildItem"},
    {"man", "help"},
    {"md", "mkdir"},
    {"measure", "Measure-Object"},
    {"mi", "Move-Item"},
    {"mount", "New-PSDrive"},
    {"move", "Move-Item"},
    {"mp", "Move-ItemProperty"},
    {"mv", "Move-Item"},
    {"nal", "New-Alias"},
    {"ndr", "New-PSDrive"},
    {"ni", "New-Item"},
    {"nmo", "New-Module"},
    {"npssc", "New-PSSessionConfigurationFile"},
    {"nsn", "New-PSSession"},
    {"nv", "New-Variable"},
    {"ogv", "Out-GridView"},
    {"oh", "Out-Host"},
    {"popd", "Pop-Location"},
    {"ps", "Get-Process"},
    {"pushd", "Push-Location"},
    {"pwd", "Get-Location"},
    {"r", "Invoke-History"},
    {"rbp", "Remove-PSBreakpoint"},
    {"rcjb", "Receive-Job"},
    {"rcsn", "Receive-PSSession"},
    {"rd", "Remove-Item"},
    {"rdr", "Remove-PSDrive"},
    {"ren", "Rename-Item"},
    {"ri", "Remove-Item"},
    {"rjb", "Remove-Job"},
    {"rm", "Remove-Item"},
    {"rmdir", "Remove-Item"},
    {"rmo", "Remove-Module"},
    {"rni", "Rename-Item"},
    {"rnp", "Rename-ItemProperty"},
    {"rp", "Remove-ItemProperty"},
    {"rsn", "Remove-PSSession"},
    {"rv", "Remove-Variable"},
    {"rvpa", "Resolve-Path"},
    {"rwmi", "Remove-WmiObject"},
    {"sajb", "Start-Job"},
    {"sal", "Set-Alias"},
    {"saps", "Start-Process"},
    {"sasv", "Start-Service"},
    {"sbp", "Set-PSBreakpoint"},
    {"sc", "Set-Content"},
    {"scb", "Set-Clipboard"},
    {"select", "Select-Object"},
    {"set", "Set-Variable"},
    {"shcm", "Show-Command"},
    {"si", "Set-Item"},
    {"sl", "Set-Location"},
    {"sleep", "Start-Sleep"},
    {"sls", "Select-String"},
    {"sort", "Sort-Object"},
    {"sp", "Set-ItemProperty"},
    {"spjb", "Stop-Job"},
    {"spps", "Stop-Process"},
    {"spsv", "Stop-Service"},
    {"start", "Start-Process"},
    {"stz", "Set-TimeZone"},
    {"sujb", "Suspend-Job"},
    {"sv", "Set-Variable"},
    {"swmi", "Set-WmiInstance"},
    {"tee", "Tee-Object"},
    {"trcm", "Trace-Command"},
    {"type", "Get-Content"},
    {"wget", "Invoke-WebRequest"},
    {"where", "Where-Object"},
    {"wjb", "Wait-Job"},
    {"write", "Write-Output"},
};

// Stands in when PATHEXT is unset or empty. It is lowered and split like a value from the
// environment, so its upper case does no harm.
constexpr const char *kDefaultPathExt = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

std::string env_text(const char *name) { return take_text(zul_env_get(name)); }

// The spans carry their lengths, so the comparison does not depend on a terminating NUL.
bool same_ignoring_case(const std::string &a, const std::string &b) {
    return zul_span_equal_nocase(zul_span{a.data(), a.size()}, zul_span{b.data(), b.size()});
}

// Gives "" for a path that cannot be resolved, such as a directory that does not exist. That is an
// ordinary answer here, so the error is cleared and does not reach a later last_cause.
std::string physical(const std::string &path) {
    std::string out = take_text(zul_path_real(path.c_str()));
    zul_clear_error();
    return out;
}

} // namespace

// Cuts the value by index and copies the pieces unchanged. "a;;b" gives "a", "" and "b"; a value
// such as "C:\x;y";C:\z, with the first directory in quotes, gives two entries, the first still
// with its quotes.
std::vector<std::string> split_path_list(const std::string &value) {
    std::vector<std::string> entries;
    // Without this the loop would make one empty entry of an empty value, and a PATH with nothing
    // in it would seem to have a first position.
    if (value.empty()) return entries;
    size_t start = 0;
    bool quoted = false;
    // Runs one step past the last character, so that the end of the value closes the last entry
    // just as a ";" does. For "a;b", i = 1 stores "a" and i = 3 stores "b"; for "a;" the last step
    // stores the empty entry after the ";".
    for (size_t i = 0; i <= value.size(); ++i) {
        // The quote flips the state but stays in the entry. After a quote without a partner, each
        // later ";" belongs to the same entry up to the end of the value.
        if (i < value.size() && value[i] == '"') quoted = !quoted;
        if (i == value.size() || (value[i] == ';' && !quoted)) {
            entries.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    return entries;
}

// Drops each quote wherever it stands, since Windows allows them around a part of an entry too:
// "C:\a;b"\bin becomes C:\a;b\bin. No Windows file name can hold a quote, so nothing of the path
// is lost.
std::string unquoted(const std::string &entry) {
    std::string path;
    for (const char c : entry)
        if (c != '"') path += c;
    return path;
}

// Without the quotes split_path_list would cut C:\a;b into C:\a and b. unquoted gives the
// directory back.
std::string path_entry(const std::string &directory) {
    return directory.find(';') == std::string::npos ? directory : "\"" + directory + "\"";
}

// Puts ";" before each entry but the first and adds no quotes, so a directory that holds ";" has
// to come through path_entry beforehand.
std::string join_path_list(const std::vector<std::string> &entries) {
    std::string value;
    for (size_t i = 0; i < entries.size(); ++i) value += (i ? ";" : "") + entries[i];
    return value;
}

namespace {

// The directory by its lexical and its physical spelling.
struct Spellings {
    // Compared as it stands with the absolute form of an entry, so it should be absolute itself;
    // any other spelling can match only through the physical directory.
    std::string directory;
    std::string physical_directory; // "" when it does not exist
};

// Tries the spelling first, which also works for a directory that does not exist yet, and asks the
// file system for the physical path only when the spellings differ.
bool names(const std::string &entry, const Spellings &d) {
    const std::string path = unquoted(entry);
    const bool absolute_path = zul_path_is_absolute(path.c_str());
    // A relative entry is not made absolute: that would tie it to this process's current directory
    // and could match by accident.
    const std::string absolute = absolute_path ? take_text(zul_path_absolute(path.c_str())) : "";
    zul_clear_error(); // a path that cannot be looked at names nothing
    if (!absolute_path) return false;
    if (!absolute.empty() && same_ignoring_case(absolute, d.directory)) return true;
    // An entry that does not exist has the physical path "" as well, so without this line every
    // such entry would equal a directory that does not exist.
    if (d.physical_directory.empty()) return false;
    return same_ignoring_case(physical(path), d.physical_directory);
}

} // namespace

std::vector<size_t> positions_in(const std::vector<std::string> &entries, const std::string &directory) {
    // The directory's physical path is looked up once here, not again for each entry.
    const Spellings d{directory, physical(directory)};
    std::vector<size_t> at;
    // Goes through the entries in order, so the positions rise and the first one is the smallest;
    // shadowed_commands relies on that.
    for (size_t i = 0; i < entries.size(); ++i)
        if (names(entries[i], d)) at.push_back(i + 1);
    return at;
}

// For "dir" taken twice this gives "dir: shadowed by a cmd.exe built-in command, and by a
// PowerShell alias of Get-ChildItem".
std::string describe(const Shadowed &shadowed) {
    std::string line = shadowed.name + ": shadowed by ";
    for (size_t i = 0; i < shadowed.by.size(); ++i) line += (i ? ", and by " : "") + shadowed.by[i];
    return line;
}

// Collects the files of the earlier directories once, then checks each name against the built-ins,
// the aliases and those files. The built-ins and aliases count even when the forwarder directory
// is not on PATH. The names are compared as given against lower-case tables, so they are expected
// in lower case.
std::vector<Shadowed> shadowed_commands(const std::vector<std::string> &names, const std::string &forwarder_dir) {
    // The directories a search tries before the forwarder directory, each
    // listed once; none when the forwarder directory is not on PATH at all.
    const std::vector<std::string> entries = split_path_list(env_text("PATH"));
    const std::vector<size_t> at = positions_in(entries, forwarder_dir);
    std::vector<std::pair<std::string, std::set<std::string>>> earlier;
    // Positions count from 1 and i from 0: with the forwarder directory at position 3, entries 0
    // and 1 are read, and at position 1 none. The test for an empty list has to come before
    // front().
    for (size_t i = 0; !at.empty() && i + 1 < at.front(); ++i) {
        const std::string dir = unquoted(entries[i]);
        // Stray separators such as ";;" leave empty entries, which name no directory to list.
        if (dir.empty()) continue;
        std::set<std::string> files;
        // Windows ignores case in file names, so Git.EXE is kept as git.exe and found by the
        // lower-case name and extension below.
        for (const std::string &file : files_in(dir)) files.insert(lower(file));
        earlier.emplace_back(dir, std::move(files));
    }
    std::string pathext = env_text("PATHEXT");
    zul_clear_error();
    if (pathext.empty()) pathext = kDefaultPathExt;
    // PATHEXT has the same ";" form as PATH, so the same splitter serves. Its order is kept, since
    // it decides which file of a directory is reported.
    const std::vector<std::string> extensions = split_path_list(lower(pathext));

    std::vector<Shadowed> found;
    for (const std::string &name : names) {
        Shadowed s{name, {}};
        if (std::find(std::begin(kCmdBuiltins), std::end(kCmdBuiltins), name) != std::end(kCmdBuiltins))
            s.by.push_back("a cmd.exe built-in command");
        // Does not end the search: a name like "copy" is both a built-in and an alias, and each
        // shell's finding is listed.
        for (const Alias &alias : kPowerShellAliases)
            if (alias.name == name) s.by.push_back("a PowerShell alias of " + std::string(alias.command));
        for (const auto &[dir, files] : earlier) {
            for (const std::string &ext : extensions) {
                // An empty extension, as a trailing ";" in PATHEXT leaves, would match a file with
                // the bare name and no extension.
                if (ext.empty() || !files.count(name + ext)) continue;
                s.by.push_back(join(dir, name + ext));
                // One finding for a directory is enough: with x.com and x.exe side by side and
                // .COM first in PATHEXT, x.com is reported and the next directory follows.
                break;
            }
        }
        // Names that nothing takes are left out, and the others keep the order in which they were
        // given.
        if (!s.by.empty()) found.push_back(std::move(s));
    }
    return found;
}

} // namespace kiv_tools
