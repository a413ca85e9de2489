// The file system's answers that the resolutions of one manager run share:
// the Home's and the tool directories' physical paths, each target's physical
// path and identity, found once however many commands ask; and the forwarder
// copies' own, told from the forwarder directory's listing where it can.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/file.h>

#include "files.h"
#include "resolve.h"

namespace kiv_tools {

class SharedQueries {
  public:
    // forwarder_dir: the Home's forwarder directory, whose copies' own
    // physical paths are told from one listing of it.
    explicit SharedQueries(std::string forwarder_dir);
    ~SharedQueries();
    SharedQueries(const SharedQueries &) = delete;
    SharedQueries &operator=(const SharedQueries &) = delete;

    // The queries, with this as their context.
    const kiv::FileQueries *queries() const { return &queries_; }

    // The run made a directory of the Home: everything is asked again.
    void forget();

  private:
    // One answer as the system gave it: a text, or none and the error then.
    struct Answer {
        bool failed = false; // no text, and not because the path is absent
        std::string text;    // "" for none
        zul_error *error = nullptr;
        zul_file_metadata identity{};
    };
    static char *real(void *context, const char *path);
    static char *real_if_present(void *context, const char *path, bool *failed);
    static char *target(void *context, const char *path, zul_file **file, zul_file_metadata *identity);
    static bool identity(void *context, const char *path, zul_file_metadata *identity);
    static char *give(const Answer &answer);
    const Listed *copy_listed(const std::string &path, bool &known);

    kiv::FileQueries queries_;
    std::string forwarder_dir_;
    bool listed_ = false;
    bool listing_failed_ = false;
    std::map<std::string, Listed> copies_; // by lower-case name
    std::map<std::string, Answer> real_, present_, targets_, identities_;
};

} // namespace kiv_tools
