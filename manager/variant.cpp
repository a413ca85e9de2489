// A command's program and the forwarder it gets.
#include "variant.h"

#include <zul/process.h>

#include "files.h"
#include "json_out.h"
#include "registry.h"

namespace kiv_tools {

// Resolves a command to its program file, then settles which forwarder fits it and whether it can
// start. command_program drives the rest: it reads the entry's fixed choice, runs the forwarder's
// checks, and only then asks the ProgramCache to classify the file. never_starts judges that
// cached classification without touching the file again.
const char *variant_name(Variant variant) { return variant == Variant::windowed ? "windowed" : "console"; }

bool chosen_variant(const zul_value *entry, Variant &variant) {
    const std::string text = string_of(member(entry, kVariantMember));
    for (const Variant v : {Variant::console, Variant::windowed})
        if (text == variant_name(v)) {
            variant = v;
            return true;
        }
    return false;
}

// Failed looks are cached too, so an unreadable file is not tried again. The reference stays valid
// as long as the cache, since adding to a std::map moves no existing element.
const Program &ProgramCache::of(const std::string &physical) {
    auto found = known_.find(physical);
    if (found != known_.end()) return found->second;
    Program program;
    if (zul_process_is_batch(physical.c_str())) {
        // cmd.exe runs a batch file, in the console it is given.
        program.kind = Program::Kind::batch;
    } else if (is_directory(physical)) {
        program.kind = Program::Kind::other;
        program.why = "a directory, not a program";
    } else {
        switch (read_image_header(physical, program.header, program.why)) {
        case HeaderRead::image: program.kind = Program::Kind::image; break;
        case HeaderRead::other: program.kind = Program::Kind::other; break;
        case HeaderRead::unreadable: program.kind = Program::Kind::unreadable; break;
        }
    }
    return known_.emplace(physical, std::move(program)).first->second;
}

std::string never_starts(const Program &program) {
    switch (program.kind) {
    case Program::Kind::batch:
    case Program::Kind::unreadable: return "";
    case Program::Kind::other: return program.why;
    case Program::Kind::image: break;
    }
    const ImageHeader &h = program.header;
    // A DLL normally carries the executable flag as well, so that flag alone does not prove a
    // program.
    if ((h.characteristics & kDynamicLibrary) || !(h.characteristics & kExecutableImage))
        return "a library, not a program";
    const uint16_t native = native_machine();
    if (!machine_runs(native, h.machine))
        return "a program for " + machine_name(h.machine) + ", which " + machine_name(native) + " Windows does not run";
    return "";
}

CommandProgram command_program(const std::string &home, const zul_value *document, const std::string &name,
                               const std::string &file_name, ProgramCache &cache, const kiv::FileQueries *queries) {
    CommandProgram c;
    const zul_value *entry = member(member(document, "commands"), name);
    c.chosen = chosen_variant(entry, c.variant);
    ResolvedCommand resolved;
    c.problem = resolve_command(home, document, name, file_name, &resolved, queries);
    c.physical = resolved.physical;
    if (c.problem) {
        c.refused = true;
        // The path was copied before the outcome was tested; clearing it keeps physical empty for
        // every refused command.
        c.physical.clear();
        return c;
    }
    const Program &program = cache.of(c.physical);
    if (program.kind == Program::Kind::unreadable) c.note = program.why;
    // A fixed choice wins over the header. Batch files and unreadable programs keep the console
    // default.
    if (!c.chosen && program.kind == Program::Kind::image && program.header.subsystem == kWindowedSubsystem)
        c.variant = Variant::windowed;
    // Unlike a refusal, this problem leaves refused false and physical filled in.
    if (const std::string why = never_starts(program); !why.empty())
        c.problem = {name, kiv::kCannotStart, string_of(member(entry, "target")), why};
    return c;
}

} // namespace kiv_tools
