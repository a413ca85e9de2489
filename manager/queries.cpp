// The file system's answers shared by a manager run's resolutions.
#include "queries.h"

#include <cstring>

#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>

#include "registry.h"

namespace kiv_tools {

namespace {

// The last error, kept for an answer that is given again.
zul_error *kept_error() { return zul_error_retain(zul_last_error()); }

} // namespace

// queries_ carries this object's address as the context of its static callbacks, so the object
// must stay where it is and outlive every user of queries().
SharedQueries::SharedQueries(std::string forwarder_dir)
    : queries_{this, real, real_if_present, target, identity}, forwarder_dir_(std::move(forwarder_dir)) {}

// Each stored answer owns one reference to its error; clearing the maps alone would leak them.
SharedQueries::~SharedQueries() {
    for (auto *answers : {&real_, &present_, &targets_, &identities_})
        for (auto &[path, answer] : *answers) zul_error_release(answer.error);
}

void SharedQueries::forget() {
    for (auto *answers : {&real_, &present_, &targets_, &identities_}) {
        for (auto &[path, answer] : *answers) zul_error_release(answer.error);
        answers->clear();
    }
    // Makes the next copy_listed read the directory again, which also replaces copies_ and
    // listing_failed_.
    listed_ = false;
}

// Hands out a fresh copy of the text, so the caller can free it without touching the stored one.
// For a stored failure the error is raised again, so a repeated question fails just like the
// first; an absent path gives null and raises nothing.
char *SharedQueries::give(const Answer &answer) {
    if (answer.text.empty()) {
        if (answer.error) zul_reraise(answer.error);
        return nullptr;
    }
    return zul_strndup(answer.text.data(), answer.text.size());
}

char *SharedQueries::real(void *context, const char *path) {
    auto &known = static_cast<SharedQueries *>(context)->real_;
    // Answers are keyed by the path as written, so two spellings of one file are asked separately.
    // Failures are stored as well and not tried again until forget().
    auto found = known.find(path);
    if (found == known.end()) {
        Answer a;
        char *physical = zul_path_real(path);
        a.text = physical ? physical : "";
        a.failed = !physical;
        if (!physical) a.error = kept_error();
        zul_free(physical);
        found = known.emplace(path, std::move(a)).first;
    }
    return give(found->second);
}

// Null has two meanings that known separates: with false the listing cannot tell and the system
// must be asked, with true the copy is absent.
const Listed *SharedQueries::copy_listed(const std::string &path, bool &known) {
    known = false;
    const std::string dir = take_text(zul_path_parent(path.c_str()));
    // The parent is compared as exact text; a forwarder directory spelled otherwise goes to the
    // system, which costs time but not correctness.
    if (dir != forwarder_dir_) return nullptr;
    if (!listed_) {
        std::vector<Listed> listed;
        listing_failed_ = static_cast<bool>(list_directory(forwarder_dir_, listed));
        copies_.clear();
        // std::move only casts here, and the entry is moved from inside emplace, so lower() still
        // reads its name whichever argument is evaluated first.
        for (Listed &entry : listed) copies_.emplace(lower(entry.name), std::move(entry));
        // Set after a failed listing too, so a directory that cannot be listed is tried once and
        // its paths then go to the system.
        listed_ = true;
    }
    if (listing_failed_) return nullptr;
    known = true;
    const auto found = copies_.find(lower(take_text(zul_path_name(path.c_str()))));
    return found == copies_.end() ? nullptr : &found->second;
}

char *SharedQueries::real_if_present(void *context, const char *path, bool *failed) {
    auto *self = static_cast<SharedQueries *>(context);
    *failed = false;
    // A forwarder copy: absent from the listing, it is absent; an ordinary
    // file there (no link) has the directory's physical path and its name.
    bool known = false;
    const Listed *copy = self->copy_listed(path, known);
    if (known && !copy) return nullptr;
    if (copy && !copy->directory && !copy->link) {
        bool dir_failed = false;
        // The directory's own parent is a different folder, so this inner call takes the system
        // route below and its answer is kept in present_ for the other copies.
        char *dir = real_if_present(context, self->forwarder_dir_.c_str(), &dir_failed);
        if (dir) {
            char *joined = zul_path_join(dir, copy->name.c_str());
            zul_free(dir);
            if (joined) return joined;
        }
        zul_clear_error(); // asked of the system below, which says what is wrong
    }
    auto &answers = self->present_;
    auto found = answers.find(path);
    if (found == answers.end()) {
        Answer a;
        // The caller's pending error is set aside, so that the code tested below can only come
        // from this zul_path_real.
        zul_error *pending = zul_error_take();
        char *physical = zul_path_real(path);
        a.text = physical ? physical : "";
        if (!physical) {
            // A path that is not found is stored without failure or error; anything else keeps its
            // error for give to raise.
            a.failed = zul_error_code(zul_last_error()) != ZUL_NOT_FOUND;
            if (a.failed) a.error = kept_error();
        }
        zul_free(physical);
        // Absence is an answer and leaves the last error as it was.
        if (a.failed) {
            // A real failure leaves its own error as the last one, so the one set aside is
            // dropped.
            zul_error_release(pending);
        } else {
            zul_error_release(zul_error_swap(pending));
        }
        found = answers.emplace(path, std::move(a)).first;
    }
    *failed = found->second.failed;
    return give(found->second);
}

char *SharedQueries::target(void *context, const char *path, zul_file **file, zul_file_metadata *identity) {
    *file = nullptr;
    auto &known = static_cast<SharedQueries *>(context)->targets_;
    auto found = known.find(path);
    if (found == known.end()) {
        Answer a;
        zul_file *opened = nullptr;
        char *physical = kiv::kSystemQueries.target(nullptr, path, &opened, &a.identity);
        a.text = physical ? physical : "";
        if (!physical) a.error = kept_error();
        zul_free(physical);
        // Only the path and the identity are kept. The file is closed at once and *file stays
        // null, so callers never receive an open file from this query.
        zul_file_close(opened);
        found = known.emplace(path, std::move(a)).first;
    }
    *identity = found->second.identity;
    return give(found->second);
}

// There is no text to judge by here, so the failed flag alone decides, and a stored error is
// raised again on each later call.
bool SharedQueries::identity(void *context, const char *path, zul_file_metadata *identity) {
    auto &known = static_cast<SharedQueries *>(context)->identities_;
    auto found = known.find(path);
    if (found == known.end()) {
        Answer a;
        a.failed = !kiv::kSystemQueries.identity(nullptr, path, &a.identity);
        if (a.failed) a.error = kept_error();
        found = known.emplace(path, std::move(a)).first;
    }
    *identity = found->second.identity;
    if (found->second.failed && found->second.error) zul_reraise(found->second.error);
    return !found->second.failed;
}

} // namespace kiv_tools
