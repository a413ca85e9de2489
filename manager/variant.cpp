// Which forwarder a command gets.
#include "variant.h"

#include <zul/errors.h>
#include <zul/path.h>

#include "files.h"
#include "image.h"
#include "json_out.h"
#include "registry.h"

namespace kiv_tools {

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

Variant variant_for_program(const std::string &path, std::string *note) {
    // cmd.exe runs a batch file, in the console it is given.
    const std::string name = lower(path);
    for (const char *batch : {".bat", ".cmd"})
        if (name.size() > 4 && name.compare(name.size() - 4, 4, batch) == 0) return Variant::console;
    ImageHeader header;
    if (Problem p = read_image_header(path, header)) {
        if (note) *note = describe(p);
        return Variant::console;
    }
    return header.subsystem == kWindowedSubsystem ? Variant::windowed : Variant::console;
}

Variant VariantCache::of(const std::string &path, std::string *note) {
    auto found = known_.find(path);
    if (found == known_.end()) {
        std::string why;
        const Variant variant = variant_for_program(path, &why);
        found = known_.emplace(path, std::make_pair(variant, why)).first;
    }
    if (note) *note = found->second.second;
    return found->second.first;
}

Variant command_variant(const zul_value *entry, const std::string &program, VariantCache &cache, bool *chosen,
                        std::string *note) {
    Variant variant = Variant::console;
    const bool fixed = chosen_variant(entry, variant);
    if (chosen) *chosen = fixed;
    return fixed ? variant : cache.of(program, note);
}

std::string target_below(const std::string &home, const zul_value *entry) {
    const std::string target = string_of(member(entry, "target"));
    if (target.empty()) return "";
    // "/" and "\" alike, as the forwarder's join takes them.
    const std::string clean = take_text(zul_path_clean(zul_span{target.data(), target.size()}, ZUL_PATH_WINDOWS));
    zul_clear_error();
    return clean.empty() ? "" : join(home, clean);
}

} // namespace kiv_tools
