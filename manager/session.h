// One run of the manager on one Home: its options and output, the Home's
// directories, and the services the commands share on the registry (read
// and published with the forwarder's own checks, under the writers' lock).
#pragma once

#include <string>

#include "cli.h"
#include "files.h"
#include "home.h"
#include "lock.h"
#include "problem.h"
#include "queries.h"
#include "registry.h"
#include "variant.h"

namespace kiv_tools {

class Session {
  public:
    Session(const Options &options, const Invocation &started, Output &output, std::string home_dir)
        : o(options), invocation(started), out(output), home(std::move(home_dir)) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const Options &o;
    const Invocation &invocation;
    Output &out;
    const std::string home; // absolute
    // What the run's resolutions ask of the file system, asked once.
    SharedQueries shared{join(home, kForwarderDir)};
    ProgramCache programs;
    bool forwarder_dir_made = false; // by this run, for the copies it installs
    std::string copy_buffer;         // the copies' bytes, one after the other

    // A command of the document as its forwarder copy would find it.
    CommandProgram program(const zul_value *document, const std::string &name) {
        return command_program(home, document, name, name + ".exe", programs, shared.queries());
    }

    // Reporting, done by the commands only: a refusal on standard error,
    // "kiv-tools: PROBLEM[; NOTE]" (the status to return), and a line on
    // standard output.
    int refuse(const Problem &problem, const std::string &note = "");
    void say(const std::string &line) { out.out += line + "\n"; }

    std::string registry_dir() const { return join(home, kRegistryDir); }
    std::string forwarder_dir() const { return join(home, kForwarderDir); }
    std::string bin_dir() const { return join(home, kBinDir); }
    std::string copy_path(const std::string &file_name) const { return join(forwarder_dir(), file_name); }

    // The forwarders to install: --forwarder (else the Home's own, for the
    // Home's own manager, else the one beside the manager) for console
    // programs, and kiv-forward-gui.exe beside it for windowed ones; each
    // read once, when first needed.
    std::string forwarder_path(Variant variant) const;
    Problem forwarder_bytes(Variant variant, const std::string *&bytes);

    // The registry with a usable "commands" member (or none at all).
    Problem load(Registry &registry);
    // Takes the writers' lock, creating the registry directory if needed, and
    // deletes what it can of the programs earlier runs moved aside.
    Problem lock(Lock &held);
    // Checks the new registry text with the forwarder's own steps (for the
    // command `name`, unless empty), then publishes it.
    Problem publish(const Registry &registry, const zul_value *root, const std::string &name);
    Problem publish_text(const std::string &path, const std::string &text);

  private:
    struct Source {
        bool read = false;
        Problem problem;
        std::string bytes;
    };
    Source sources_[2];
};

// The commands, each in its own file.
int command_add(Session &session);
int command_remove(Session &session);
int command_list(Session &session);
int command_check(Session &session);
int command_which(Session &session);
int command_sync(Session &session);
int command_init(Session &session);
int command_path(Session &session);

} // namespace kiv_tools
