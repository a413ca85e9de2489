// Which of the two forwarders a command gets: the windowed one for a
// windowed program, so that Windows opens no console for it and shells do
// not wait for it; the console one for everything else. The manager reads
// the choice from the program's PE header, unless `add --console` or
// `add --gui` fixed it in the command's registry entry, which the forwarder
// does not read.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <zul/value.h>

namespace kiv_tools {

enum class Variant { console, windowed };

// The entry's member that holds a fixed choice: "console" or "windowed".
inline constexpr const char *kVariantMember = "variant";

const char *variant_name(Variant variant); // "console", "windowed"

// The variant fixed in the entry; false when the entry fixes none (no
// member, or a value that names no variant).
bool chosen_variant(const zul_value *entry, Variant &variant);

// The variant for the program at path: windowed for the windowed subsystem,
// console for everything else, batch files included. A program that cannot
// be read gets the console forwarder, and *note says why.
Variant variant_for_program(const std::string &path, std::string *note = nullptr);

// Programs' variants by path, each header read once in a run: commands
// share programs (interpreters, launchers).
class VariantCache {
  public:
    Variant of(const std::string &path, std::string *note);

  private:
    std::map<std::string, std::pair<Variant, std::string>> known_;
};

// A command's variant: fixed by its entry, else its program's. program is
// its path (physical or joined below the Home); *chosen tells which.
Variant command_variant(const zul_value *entry, const std::string &program, VariantCache &cache, bool *chosen = nullptr,
                        std::string *note = nullptr);

// The path of an entry's target joined below the Home as the forwarder joins
// it, or "" when the entry has no target text.
std::string target_below(const std::string &home, const zul_value *entry);

} // namespace kiv_tools
