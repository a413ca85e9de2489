// Command resolution, shared by the forwarder and the command manager: locate
// the Home from a forwarder's path, name the command, read and parse the
// registry, find the command's target, check that it is a program inside the
// Home, outside its tool directories and not the forwarder itself, and check
// the registered prefix arguments. The manager runs exactly these steps, so
// it reports exactly what a forwarder copy would refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zul/file.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/process.h>
#include <zul/value.h>

namespace kiv {

// Owners of what the runtime hands out: released with the matching runtime
// call when they go, so no release list has to mirror a struct.
using OwnedText = zul::Owned<char>;
using OwnedBlock = zul::Owned<void>;
using OwnedDoc = zul::Owned<zul_value, zul_doc_free>;
using OwnedFile = zul::Owned<zul_file, zul_file_close>;

inline constexpr const char *kCannotInitialize = "Cannot initialize portable command";
inline constexpr const char *kInvalidName = "Invalid command entry name";
inline constexpr const char *kRegistryInvalid = "Command registry is missing or invalid";
inline constexpr const char *kNotInstalled = "Command is disabled or no longer installed";
inline constexpr const char *kEscapes = "Command target escapes kiv Home";
inline constexpr const char *kMissing = "Command program is missing or inaccessible";
inline constexpr const char *kBadPrefix = "Invalid command argument prefix";
inline constexpr const char *kCannotStart = "Cannot start command program";
inline constexpr const char *kBadEnvironment = "Invalid command environment";

inline constexpr uint64_t kRegistryLimit = 1048576;
inline constexpr uint64_t kMaxCommands = 1024;
inline constexpr size_t kMaxTarget = 4096;
inline constexpr size_t kMaxName = 64;
inline constexpr uint64_t kMaxPrefix = 64;
inline constexpr uint64_t kMaxArguments = 1024;
inline constexpr size_t kMaxPrefixBytes = 32768;
inline constexpr uint64_t kMaxVariables = 64;   // in an entry's "env"
inline constexpr uint64_t kMaxPathEntries = 64; // in an entry's "path"
inline constexpr size_t kMaxValueUnits = 32767; // a variable's value, in UTF-16 units, as Windows takes it

// A command's own variables as the spawn takes them: names borrowed from the
// registry's document (or "PATH"), values owned.
class CommandEnvironment {
  public:
    CommandEnvironment() = default;
    CommandEnvironment(const CommandEnvironment &) = delete;
    CommandEnvironment &operator=(const CommandEnvironment &) = delete;
    CommandEnvironment &operator=(CommandEnvironment &&other) noexcept;
    ~CommandEnvironment();

    // Takes the owned value; false (the value freed) when memory ran out.
    bool add(const char *name, char *value);
    // Takes out every variable of the name, in any case.
    void remove(const char *name);
    void reset();
    const zul_env_override *items() const { return items_; }
    size_t count() const { return count_; }

  private:
    zul_env_override *items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

// How a resolution asks the file system about paths. The forwarder resolves
// one command and asks the system (the default, with a null context); a
// caller that resolves many commands of one Home (the manager) answers from
// what it has found before, so that nothing is asked of the volume twice.
// Each answer is what the system would give: owned texts from the runtime
// allocator, null with the runtime error left on failure.
struct FileQueries {
    void *context;
    // The physical path of an existing path (the Home).
    char *(*real)(void *context, const char *path);
    // The physical path of a path that may well not exist (a tool directory,
    // the forwarder itself): null for an absent one, with *failed false and
    // the last error as it was; null with *failed set for any other failure.
    char *(*real_if_present)(void *context, const char *path, bool *failed);
    // The target's physical path and identity; *file, when the answer comes
    // from the system, holds the file open (see Resolution::target_file).
    char *(*target)(void *context, const char *path, zul_file **file, zul_file_metadata *identity);
    // The identity of the forwarder's own file.
    bool (*identity)(void *context, const char *path, zul_file_metadata *identity);
};

// The system's answers.
extern const FileQueries kSystemQueries;

// Everything one resolution owns; every field starts empty and release()
// accepts it in any state.
struct Resolution {
    // The failure to report; message and detail are borrowed texts.
    const char *message = nullptr;
    const char *detail = "";

    // A manager checks commands whose forwarder copy is not installed yet; a
    // copy that does not exist cannot be the target, so its absence is no
    // failure there. The forwarder itself always exists.
    bool self_may_be_absent = false;

    // Where the file system's answers come from; borrowed.
    const FileQueries *queries = &kSystemQueries;

    OwnedText executable_path;
    OwnedText forwarder_dir;
    OwnedText registry_dir;
    OwnedText data_dir;
    OwnedText home;
    OwnedText command_name;

    OwnedText registry_path;
    OwnedBlock registry_buffer;
    size_t registry_size = 0;
    OwnedDoc registry; // the parsed document

    // Borrowed from the document.
    const zul_value *commands = nullptr;
    const zul_value *entry = nullptr;
    const char *target = nullptr;

    OwnedText joined_target;
    OwnedText physical_home;
    OwnedText physical_target;

    // The target's file, open since its physical path was read from it, and
    // its identity: the program started must be this very file. (Null when
    // the queries answered from what they had found before.)
    OwnedFile target_file;
    uint64_t target_volume_serial = 0;
    uint64_t target_file_index = 0;
    uint64_t target_file_index_high = 0;

    // The entry's own variables (env, its values expanded, and PATH with the
    // entry's path first), empty for an entry that has neither; the ordinary
    // form of its own folder (cwd), null for the caller's.
    CommandEnvironment environment;
    OwnedText working_dir;

    // Records the failure; always returns false so steps can `return fail(...)`.
    bool fail(const char *what, const char *why = "") {
        message = what;
        detail = why ? why : "";
        return false;
    }
};

// The naming rule: 1 to 64 bytes of a-z, 0-9 and "_.+-", not beginning or
// ending with a full stop.
bool valid_command_name(const char *name);

// The reader configuration under which the registry is parsed.
void registry_read_config(zul_read_config *config);

// The steps in the forwarder's order; each returns false after fail().
// locate_at takes the owned executable path (null when it could not be had).
bool locate_at(Resolution &r, char *executable_path);
// The running module's path in its long form (as it is when it has none);
// null, with the error left, when it cannot be had.
char *module_path();
bool read_registry(Resolution &r);  // reads registry_path, then parse_registry
bool parse_registry(Resolution &r); // registry_buffer into registry
bool find_commands(Resolution &r);  // the "commands" object and its limit
bool resolve_entry(Resolution &r);  // the entry, its target text, its physical path
bool resolve(Resolution &r);        // every step for the running forwarder

// The entry's "args": its element count, refused when it is not an array or
// when it and the caller's own arguments exceed the limits.
bool prefix_count(Resolution &r, uint64_t own_arguments, const zul_value **args, uint64_t *count);
// Element i of "args", refused unless a short text without a NUL byte.
bool prefix_text(Resolution &r, const zul_value *args, uint64_t i, zul_span *text);
// Both, for a run with the given number of own arguments.
bool check_prefix(Resolution &r, uint64_t own_arguments);

// The entry's "env", "path" and "cwd": variables and their values (names
// non-empty without "=", KIV_CLI_FORWARD_DEPTH not among them, values of at
// most 32767 units, %KIV_HOME% and the caller's %NAME% expanded), the path's
// folders (contained as targets are, and directories) before the PATH the
// command would get otherwise, the folder it starts in; refused with
// kBadEnvironment and the target as detail, the reason as the last error.
// After resolve_entry.
bool resolve_environment(Resolution &r);

// The ordinary form of a physical path (C:\x for \\?\C:\x), as
// programs expect to be told their own path, their folder and the folders
// on their PATH; the physical form where the ordinary one would name another
// file. Owned; null when memory ran out.
char *ordinary_form(const char *physical);

// Releases the registry document, the buffer, the target's file and every
// path, in this order, and empties the record.
void release(Resolution &r);

} // namespace kiv
