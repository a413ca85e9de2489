// The command manager of a kiv Home: the command line, the registry as the
// forwarder reads it, its edits, and the file-system services the commands
// need. The commands resolve names with the forwarder's own library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zul/value.h>

#include "resolve.h"

namespace kiv_tools {

enum Status : int { kSuccess = 0, kRefused = 1, kUsageError = 2 };

// Below the Home: the registry's directory, the forwarder copies' and the
// Home's own manager and forwarder.
inline constexpr const char *kRegistryDir = "data\\cli-tools";
inline constexpr const char *kForwarderDir = "data\\cli-tools\\forwarders";
inline constexpr const char *kBinDir = "data\\cli-tools\\bin";

extern const char *const kUsage;

struct Options {
    std::string home;      // --home, else KIV_HOME, else the Home whose bin holds the manager
    std::string forwarder; // --forwarder, else kiv-forward.exe beside the manager
    std::string command;
    std::vector<std::string> operands;
    std::vector<std::string> prefix; // add: the words after "--"
    bool json = false;
    bool force = false;
    bool add = false;    // path --add
    bool remove = false; // path --remove
    bool help = false;
    bool version = false;    // --version: print it and stop
    int64_t wait_ms = 10000; // --wait SECONDS: how long writers wait for the lock
};

// What a run is started with besides its arguments.
struct Invocation {
    std::string env_home;    // KIV_HOME, "" when absent
    std::string own_program; // the running kiv-tools.exe
};

// Reads the arguments after the program name; an empty result means success,
// anything else is the usage error to print.
std::string parse_command_line(const std::vector<std::string> &args, Options &options);

// Everything a run prints, collected so that the caller writes it at once.
struct Output {
    std::string out;
    std::string err;
};

// One run of the manager: the arguments after the program name and what it
// was started with; the exit status back.
int run_tools(const std::vector<std::string> &args, const Invocation &invocation, Output &output);

// The Home whose data\cli-tools\bin holds the program, or "".
std::string home_of_program(const std::string &program);

// The naming rule of the forwarder; a registry key may hold a NUL byte,
// which no file name can.
bool valid_name(const std::string &name);
// ASCII lower case, as the forwarder lowers its file name.
std::string lower(std::string text);

// ---- The registry ---------------------------------------------------------------

// Owns one resolution's values, released once at the end of its scope.
struct Resolution : kiv::Resolution {
    Resolution() = default;
    ~Resolution() { kiv::release(*this); }
    Resolution(const Resolution &) = delete;
    Resolution &operator=(const Resolution &) = delete;
};

// The message of the last runtime error with the system's reason when a
// failed system call caused it, or "".
std::string last_cause();
// "Windows error N: TEXT", for a failed call of the manager's own.
std::string system_reason(uint32_t native);

// A failure the way a forwarder copy reports it: its message and detail, and
// the message of the runtime error behind it.
struct Problem {
    std::string name; // the command, or a file for problems of the Home
    std::string message;
    std::string detail;
    std::string cause;
};

// "NAME: MESSAGE[: DETAIL][ (CAUSE)]"
std::string describe(const Problem &problem);

// The registry of a Home as the forwarder reads it.
struct Registry {
    std::string home; // absolute
    std::string path; // state.json
    bool missing = false;
    std::string missing_cause; // why the file could not be opened
    // The file begins with a UTF-8 byte-order mark (Notepad and Windows
    // PowerShell 5.1 write one), which the forwarder refuses, and parses
    // without it: the text without the mark, byte for byte.
    bool byte_order_mark = false;
    std::string without_mark;
    Resolution read; // the document, when it parsed
    zul_value *root() const { return read.registry.get(); }
    const zul_value *commands() const; // null when absent or not an object
};

// Reads and parses the registry; false with the problem (a registry that
// does not parse names its line and column). A missing file is no failure:
// `missing` is set and there is no document.
bool load_registry(Registry &registry, Problem &problem);

// Resolves a command the way its forwarder copy, a file `file_name` in the
// forwarder directory, would against this document (the same steps, the same
// messages and causes), and checks its prefix arguments as for a run without
// own arguments. On success *physical receives the program's physical path.
bool resolve_command(const std::string &home, const zul_value *document, const std::string &file_name, Problem &problem,
                     std::string *physical = nullptr);

// The members of an object in order.
std::vector<std::pair<std::string, const zul_value *>> members(const zul_value *object);

// A copy of the object without one member, or null.
zul_value *without_member(const zul_value *object, const std::string &name);

// The document as the registry file holds it: indented, ending in a line feed.
bool registry_text(const zul_value *root, std::string &text, std::string &error);

// The text of an owned runtime string, which it frees; `absent` for null.
std::string take_text(char *text, const std::string &absent = "");

// ---- The file system ------------------------------------------------------------

std::string join(const std::string &base, const std::string &relative);

// Creates the directory and its missing parents; "" or the error.
std::string make_directories(const std::string &path);

// What a directory holds directly (nothing when it is absent).
struct Listed {
    std::string name;
    bool directory = false;
    int64_t age_seconds = 0; // since the last write
};
// An absent directory holds nothing; any other failure to list it is an
// error ("" after success), since a directory that cannot be looked at may
// hold anything.
std::string list_directory(const std::string &directory, std::vector<Listed> &listed);
// The names of the .exe files directly in a directory; "" or the error.
std::string exe_files(const std::string &directory, std::vector<std::string> &names);
// The names of all files directly in a directory, as far as it can be listed.
std::vector<std::string> files_in(const std::string &directory);

// The system's listing call (FindFirstFileW), which tests replace: wine
// lists every directory to its owner. Returns the call it replaced.
using FindFirstCall = void *(*)(const wchar_t *pattern, void *found);
FindFirstCall set_find_first(FindFirstCall call);

// The whole file, or false (with the last error) when it cannot be read.
bool read_file(const std::string &path, std::string &bytes);
bool file_exists(const std::string &path);
bool is_directory(const std::string &path);
// Whether the program says, in its version resource, that it is a build of
// the forwarder (any release).
bool is_forwarder_build(const std::string &path);
// Whether two paths name one existing file (by physical path).
bool same_file(const std::string &a, const std::string &b);

// The atomic publish and copy of the runtime, deletion and renaming; "" or
// the error. *in_use tells, when asked for, whether another user of the file
// was in the way (a program running from it, above all).
std::string publish_file(const std::string &path, const std::string &bytes);
std::string copy_file(const std::string &source, const std::string &target, bool *in_use = nullptr);
std::string delete_file(const std::string &path, bool *in_use = nullptr);
std::string rename_file(const std::string &source, const std::string &target);
// Removes an empty directory; false otherwise.
bool remove_directory(const std::string &path);

// The writers' lock: a file in the registry directory opened without
// sharing, so that the system releases it when its holder dies.
class Lock {
  public:
    Lock() = default;
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // Waits up to wait_ms; "" when held, else the error.
    std::string acquire(const std::string &path, int64_t wait_ms);

  private:
    void *file_ = nullptr;
};

} // namespace kiv_tools
