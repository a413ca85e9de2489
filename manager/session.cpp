// The services the manager's commands share on one Home.
#include "session.h"

#include "copies.h"

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

namespace kiv_tools {

// Only appends to the collected output, so a command can end with `return refuse(...)`. The note
// follows the problem after "; ", or is left out with its separator when empty.
int Session::refuse(const Problem &problem, const std::string &note) {
    out.err += "kiv-tools: " + describe(problem) + (note.empty() ? "" : "; " + note) + "\n";
    return kRefused;
}

std::string Session::forwarder_path(Variant variant) const {
    if (variant == Variant::console) return o.forwarder;
    return join(take_text(zul_path_parent(o.forwarder.c_str())), kWindowedForwarderFile);
}

// On success `bytes` points into this session's own cache, so it stays usable only as long as the
// session does; on failure it is null and the problem is returned.
Problem Session::forwarder_bytes(Variant variant, const std::string *&bytes) {
    Source &source = sources_[variant == Variant::windowed ? 1 : 0];
    if (!source.read) {
        // Set before the read, so that a failure is remembered too: a second call returns the same
        // problem without touching the file again.
        source.read = true;
        const std::string path = forwarder_path(variant);
        if (Problem p = read_file(path, source.bytes))
            source.problem = {path, std::string("Cannot read the ") + variant_name(variant) + " forwarder to install",
                              "", p.message};
    }
    bytes = source.problem ? nullptr : &source.bytes;
    return source.problem;
}

Problem Session::load(Registry &reg) {
    reg.home = home;
    if (Problem p = load_registry(reg)) return p;
    // No document means the registry file is missing, which counts as an empty registry.
    if (!reg.root()) return {};
    // An object without "commands" is accepted as well. A root of another kind falls through, so
    // that the forwarder's own lookup words the error.
    if (zul_value_kind_of(reg.root()) == ZUL_KIND_OBJECT && !member(reg.root(), "commands")) return {};
    ScopedResolution r;
    // `r` releases its document at the end of the scope. The extra reference keeps the one `reg`
    // holds alive.
    r.registry.reset(zul_value_retain(reg.root()));
    if (kiv::find_commands(r)) return {};
    return failure(reg.path, r.message);
}

Problem Session::lock(Lock &held) {
    // The lock file lives in this directory, so it must exist before the lock can be taken.
    if (Problem p = make_directories(registry_dir())) return p;
    if (Problem p = held.acquire(join(registry_dir(), "state.lock"), o.wait_ms)) return p;
    // Only under the lock: another writer may have just made .replaced for a
    // copy it is about to move there.
    for (const std::string &kept : sweep_replaced(*this)) say("kept " + kept);
    return {};
}

Problem Session::publish_text(const std::string &path, const std::string &text) {
    Problem p = publish_file(path, text);
    if (!p) return {};
    // The publish error moves into the cause, its detail in parentheses, so that the message can
    // say what was being attempted.
    return {path, "Cannot publish the registry", "", p.message + (p.detail.empty() ? "" : " (" + p.detail + ")")};
}

// Every check runs on the text to be written, before the file is touched; a refusal leaves the
// registry on disk as it was.
Problem Session::publish(const Registry &reg, const zul_value *root, const std::string &name) {
    std::string text;
    if (!registry_text(root, text)) return failure(reg.path, "Cannot write the registry");
    if (text.size() > kiv::kRegistryLimit)
        return {name, "The registry would grow to " + std::to_string(text.size()) + " bytes", "",
                "a forwarder reads at most " + std::to_string(kiv::kRegistryLimit)};
    ScopedResolution check;
    // One byte more than the text is copied, to take its terminating NUL along; `registry_size`
    // leaves it out.
    check.registry_buffer.reset(zul_memdup(text.data(), text.size() + 1));
    check.registry_size = text.size();
    if (!check.registry_buffer || !kiv::parse_registry(check))
        return failure(name, check.message ? check.message : kiv::kRegistryInvalid);
    // Resolves against the document parsed back from the text, not against `root`, so the command
    // is tested on what a forwarder will read.
    if (!name.empty())
        if (Problem p = resolve_command(home, check.registry.get(), name, name + ".exe", nullptr, shared.queries()))
            return p;
    return publish_text(reg.path, text);
}

} // namespace kiv_tools
