// The forwarder copies of a Home: what holds a command's file name, the
// copy installed or removed, and programs of ours that were running when
// they had to go, moved aside and deleted later.
#pragma once

#include <string>
#include <vector>

#include "problem.h"
#include "session.h"
#include "variant.h"

namespace kiv_tools {

// What a program of kiv says it is in its version resource (any release,
// signed or not); none for every other file.
enum class KivProgram { none, console_forwarder, windowed_forwarder, manager };
KivProgram kiv_program(const std::string &path);

// What holds the file under a command's name in the forwarder directory,
// next to the forwarder the command needs.
enum class Occupant {
    absent,        // no file
    current,       // the forwarder's bytes
    other_variant, // a forwarder of the other variant (the target changed, or the choice)
    older,         // another build of the forwarder of the right variant
    foreign,       // anything else: somebody's own program (the manager, too)
    unreadable     // cannot be read or told
};
// A file that is not provably a forwarder copy is never written, moved or
// deleted: an unreadable one may be anybody's (one over the read limit, one
// held open without sharing, one whose access list keeps us out).
inline bool ours(Occupant occupant) {
    return occupant == Occupant::current || occupant == Occupant::other_variant || occupant == Occupant::older;
}

struct CopyState {
    Occupant occupant = Occupant::absent;
    bool signed_copy = false; // the copy carries a signature (a copy of ours)
    Problem why;              // why an unreadable file could not be told
};
// The file at path against source, the bytes of the forwarder of the
// variant the command needs.
// buffer is the caller's, kept from copy to copy.
CopyState copy_state(const std::string &path, const std::string &source, Variant variant, std::string &buffer);
// Why a file under a command's name is kept: somebody's own program, or a
// file that cannot be read (why) to tell.
Problem not_ours(const std::string &path, const CopyState &state);

// Puts the bytes of the forwarder of the variant at NAME.exe, moving a
// running older copy aside.
Problem install(Session &session, const std::string &name, Variant variant);
// Copies a file over a program of ours through a temporary beside it,
// moving the old one aside when it is running (and back when the new one
// cannot take its place).
Problem replace_program(const std::string &source, const std::string &target);
Problem replace_program_bytes(const std::string &bytes, const std::string &target);
// Deletes a forwarder copy (of either variant), and only a forwarder copy:
// any other file is somebody else's and is kept with a note. *removed tells
// whether a copy went.
Problem remove_copy(Session &session, const std::string &file_name, bool &removed);

// Deletes what it can of the programs moved aside by earlier runs; what it
// keeps for a reason other than a program still running from it (a link,
// which it never follows) comes back, described.
std::vector<std::string> sweep_replaced(const Session &session);
// The directories of programs moved aside that are links, which the manager
// leaves alone.
std::vector<std::string> replaced_links(const Session &session);
// Temporaries that a killed writer left in the registry, forwarder and bin
// directories, old enough that no writer still works on them.
std::vector<std::string> stale_temporaries(const Session &session);

} // namespace kiv_tools
