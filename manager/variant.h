// A command's program as its forwarder copy would find it, and which of the
// two forwarders the command gets: the windowed one for a windowed program,
// so that Windows opens no console for it and shells do not wait for it; the
// console one for everything else. The choice comes from the program's PE
// header, unless `add --console` or `add --gui` fixed it in the command's
// registry entry, which the forwarder does not read. A program is looked at
// only once the forwarder's own checks have passed it: what a forwarder copy
// would refuse to run is never opened.
#pragma once

#include <map>
#include <string>

#include <zul/value.h>

#include "image.h"
#include "problem.h"
#include "resolve.h"

namespace kiv_tools {

enum class Variant { console, windowed };

// The entry's member that holds a fixed choice: "console" or "windowed".
inline constexpr const char *kVariantMember = "variant";

const char *variant_name(Variant variant); // "console", "windowed"

// The variant fixed in the entry; false when the entry fixes none (no
// member, or a value that names no variant).
bool chosen_variant(const zul_value *entry, Variant &variant);

// What a checked program file is.
struct Program {
    enum class Kind { batch, image, other, unreadable };
    Kind kind = Kind::unreadable;
    ImageHeader header; // of an image
    std::string why;    // what else it is, or why it could not be read
};

// Programs by physical path, each looked at once in a run: commands share
// programs (interpreters, launchers).
class ProgramCache {
  public:
    const Program &of(const std::string &physical);

  private:
    std::map<std::string, Program> known_;
};

// Why Windows can never start the program, or "" when it can (or when the
// program could not be read to tell).
std::string never_starts(const Program &program);

// A command's program and forwarder, as `add`, `list`, `check` and `sync`
// see them.
struct CommandProgram {
    // What the forwarder copy would refuse, or why its program can never
    // start; empty when neither.
    Problem problem;
    bool refused = false; // the forwarder copy would refuse it: nothing was opened
    std::string physical; // the checked program, "" when refused
    Variant variant = Variant::console;
    bool chosen = false; // fixed by the entry
    std::string note;    // why the program could not be read to tell its variant
};

// The command `name` of the document, as its forwarder copy file_name in the
// Home's forwarder directory would resolve it.
CommandProgram command_program(const std::string &home, const zul_value *document, const std::string &name,
                               const std::string &file_name, ProgramCache &cache,
                               const kiv::FileQueries *queries = &kiv::kSystemQueries);

} // namespace kiv_tools
