// The forwarder copies of a Home: what holds a command's file name, the
// copy installed or removed, and programs of ours that were running when
// they had to go, moved aside and deleted later.
#pragma once

#include <string>
#include <vector>

#include "problem.h"
#include "session.h"

namespace kiv_tools {

// What holds the file under a command's name in the forwarder directory,
// next to the forwarder to install.
enum class Occupant {
    absent,    // no file
    current,   // the forwarder's bytes
    older,     // another build of the forwarder
    foreign,   // anything else: somebody's own program
    unreadable // cannot be read or told
};
// *why, when asked for, says why an unreadable file could not be told.
Occupant occupant_of(Session &session, const std::string &path, Problem *why = nullptr);
// A file that is not provably a forwarder copy is never written, moved or
// deleted: an unreadable one may be anybody's (one over the read limit, one
// held open without sharing, one whose access list keeps us out).
inline bool ours(Occupant occupant) { return occupant == Occupant::current || occupant == Occupant::older; }
// Why a file under a command's name is kept: somebody's own program, or a
// file that cannot be read (why) to tell.
Problem not_ours(const std::string &path, Occupant occupant, const Problem &why);

// Whether the program says, in its version resource, that it is a build of
// the forwarder (any release).
bool is_forwarder_build(const std::string &path);

// Puts the forwarder's bytes at NAME.exe, moving a running older copy aside.
Problem install(Session &session, const std::string &name);
// Copies a file over a program of ours through a temporary beside it,
// moving the old one aside when it is running (and back when the new one
// cannot take its place).
Problem replace_program(const std::string &source, const std::string &target);
// Deletes a forwarder copy, and only a forwarder copy: any other file is
// somebody else's and is kept with a note. *removed tells whether a copy
// went.
Problem remove_copy(Session &session, const std::string &file_name, bool &removed);

// Deletes what it can of the programs moved aside by earlier runs.
void sweep_replaced(const Session &session);
// Temporaries that a killed writer left in the registry, forwarder and bin
// directories, old enough that no writer still works on them.
std::vector<std::string> stale_temporaries(const Session &session);

} // namespace kiv_tools
