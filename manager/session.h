// One run of the manager on one Home: its options and output, the Home's
// directories, and the services the commands share (the registry read and
// published with the forwarder's own checks, the writers' lock, forwarder
// copies installed, recognised and removed, and copies in use moved aside).
#pragma once

#include <string>

#include "tools.h"

namespace kiv_tools {

// What a file in the forwarder directory is, next to the forwarder to install.
enum class Copy {
    same,      // the forwarder's bytes
    missing,   // no file
    older,     // another build of the forwarder
    foreign,   // anything else: somebody's own program
    unreadable // cannot be read or told
};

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

    // Reporting: a refusal on standard error (the status to return), a line
    // on standard output.
    int refuse(const std::string &line);
    int refuse(const Problem &problem) { return refuse(describe(problem)); }
    void say(const std::string &line) { out.out += line + "\n"; }

    std::string registry_dir() const { return join(home, kRegistryDir); }
    std::string forwarder_dir() const { return join(home, kForwarderDir); }
    std::string bin_dir() const { return join(home, kBinDir); }
    std::string copy_path(const std::string &file_name) const { return join(forwarder_dir(), file_name); }

    // The forwarder to install, read once; false with the problem.
    bool forwarder_bytes(const std::string *&bytes, Problem &problem);
    Copy copy_state(const std::string &path);

    // The registry with a usable "commands" member (or none at all); false
    // with the problem.
    bool load(Registry &registry, Problem &problem);
    // Takes the writers' lock, creating the registry directory if needed;
    // "" or the error.
    std::string lock(Lock &held);
    // Checks the new registry text with the forwarder's own steps (for the
    // command `name`, unless empty), then publishes it.
    bool publish(const Registry &registry, const zul_value *root, const std::string &name, Problem &problem);
    bool publish_text(const std::string &path, const std::string &text, Problem &problem);

    // Puts the forwarder's bytes at NAME.exe, moving a running older copy
    // aside; false after reporting.
    bool install(const std::string &name);
    // Copies a file over a program of ours, moving the old one aside when it
    // is running; "" or the error.
    std::string replace_program(const std::string &source, const std::string &target);
    // Deletes a forwarder copy, and only a forwarder copy: any other file is
    // somebody else's and is kept with a note. False when the deletion failed.
    bool remove_copy(const std::string &file_name, bool &removed);

    // Deletes what it can of the programs moved aside by earlier runs.
    void sweep_replaced();
    // Temporaries that a killed writer left in the registry and forwarder
    // directories, old enough that no writer still works on them.
    std::vector<std::string> stale_temporaries() const;

  private:
    // Moves a running program of ours out of the way; "" or the error.
    std::string move_aside(const std::string &path);

    bool source_read_ = false;
    bool source_ok_ = false;
    std::string source_;
    std::string source_cause_;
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
