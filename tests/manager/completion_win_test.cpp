// The PowerShell completion carries the manager's own command table: every
// command, each command's options and the options of every command, read
// back from the printed script.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli.h"
#include "session.h"

namespace {

// The quoted texts of a PowerShell list "@('a', 'b')".
std::vector<std::string> quoted(const std::string &list) {
    std::vector<std::string> out;
    const std::regex text("'([^']*)'");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), text); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string line_of(const std::string &script, const std::string &start) {
    const size_t at = script.find(start);
    if (at == std::string::npos) return "";
    return script.substr(at + start.size(), script.find('\n', at) - at - start.size());
}

TEST(Completion, ThePowerShellScriptIsTheCommandTable) {
    const std::string script = kiv_tools::completion_script();
    EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName 'kiv-tools'"), std::string::npos);
    std::vector<std::string> names;
    for (const kiv_tools::CommandShape &c : kiv_tools::command_shapes()) {
        names.push_back(c.name);
        EXPECT_EQ(quoted(line_of(script, std::string("        '") + c.name + "' = ")), c.options) << c.name;
    }
    EXPECT_EQ(quoted(line_of(script, "    $commands = ")), names);
    EXPECT_EQ(quoted(line_of(script, "    $globalOptions = ")), kiv_tools::global_options());
    for (const char *expected : {"doctor", "protect", "completion", "add", "path"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // What the table says is what the command line takes.
    for (const kiv_tools::CommandShape &c : kiv_tools::command_shapes())
        for (const std::string &option : c.options) {
            kiv_tools::Options o;
            std::vector<std::string> args = {c.name, option};
            if (std::find(c.options_taking_a_value.begin(), c.options_taking_a_value.end(), option) !=
                c.options_taking_a_value.end())
                args.push_back(option == "--env" ? "A=B" : "x");
            const std::string error = kiv_tools::parse_command_line(args, o);
            EXPECT_EQ(error.find("does not apply"), std::string::npos) << c.name << " " << option;
            EXPECT_EQ(error.find("unknown option"), std::string::npos) << c.name << " " << option;
        }
}

} // namespace
