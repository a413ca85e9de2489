// Who may change a path, read from its security descriptor in SDDL text, and
// the protected access list that leaves that to its owner, SYSTEM and
// Administrators.
#include "permissions.h"

#include <cstdint>
#include <cstdio>

namespace kiv_tools {

namespace {

// SDDL's two-letter accounts, the SIDs they stand for and their names.
constexpr struct {
    const char *alias, *sid, *name;
} kAccounts[] = {
    {"WD", "S-1-1-0", "Everyone"},
    {"AU", "S-1-5-11", "NT AUTHORITY\\Authenticated Users"},
    {"BU", "S-1-5-32-545", "BUILTIN\\Users"},
    {"BG", "S-1-5-32-546", "BUILTIN\\Guests"},
    {"PU", "S-1-5-32-547", "BUILTIN\\Power Users"},
    {"BA", "S-1-5-32-544", "BUILTIN\\Administrators"},
    {"SY", "S-1-5-18", "NT AUTHORITY\\SYSTEM"},
    {"LS", "S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE"},
    {"NS", "S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE"},
    {"IU", "S-1-5-4", "NT AUTHORITY\\INTERACTIVE"},
    {"NU", "S-1-5-2", "NT AUTHORITY\\NETWORK"},
    {"AN", "S-1-5-7", "NT AUTHORITY\\ANONYMOUS LOGON"},
    {"CO", "S-1-3-0", "CREATOR OWNER"},
    {"OW", "S-1-3-4", "OWNER RIGHTS"},
    {"AC", "S-1-15-2-1", "APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES"},
};

// kAccounts has no alias for this account, so it is compared by its full SID, and well_known_name
// names it in a branch of its own.
constexpr const char *kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The SID an account text stands for.
std::string sid_of(const std::string &account) {
    // Aliases of the table become SIDs here, so that later comparisons meet one spelling: "BA" and
    // "S-1-5-32-544" both end as "S-1-5-32-544". An account the table lacks comes back unchanged.
    for (const auto &a : kAccounts)
        if (account == a.alias) return a.sid;
    return account;
}

// The rights of an access mask that change an object or what a folder
// holds: write data (add a file), append data (add a folder), delete a
// child, delete, change the access list or the owner, and the generic write
// and all.
constexpr uint32_t kChangeRights = 0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000;
// Read and execute (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
constexpr uint32_t kReadExecute = 0x1200a9;

// SDDL's rights letters.
constexpr struct {
    const char *code;
    uint32_t mask;
} kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x20000},
    {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000},    {"RP", 0x10},       {"WP", 0x20},
    {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},        {"LO", 0x80},
    {"DT", 0x40},       {"CR", 0x100},      {"FA", 0x1f01ff},   {"FR", 0x120089},   {"FW", 0x120116},
    {"FX", 0x1200a0},   {"KA", 0xf003f},    {"KR", 0x20019},    {"KW", 0x20006},    {"KX", 0x20019},
};

// Rights come either as one hex number or as letter pairs run together: "GRGX" gives 0x80000000 |
// 0x20000000 = 0xa0000000. An empty text succeeds with a mask of 0; an odd length or an unknown
// pair fails.
bool parse_rights(const std::string &text, uint32_t &mask) {
    mask = 0;
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        // Three to ten characters leave one to eight hex digits, so the shifts below cannot push a
        // bit out of the 32.
        if (text.size() < 3 || text.size() > 10) return false;
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            mask = mask << 4 | static_cast<uint32_t>(digit);
        }
        return true;
    }
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        bool known = false;
        for (const auto &r : kRights)
            if (text.compare(i, 2, r.code) == 0) {
                mask |= r.mask;
                known = true;
            }
        if (!known) return false;
    }
    return true;
}

// What the generic rights stand for on files and folders.
uint32_t specific(uint32_t mask) {
    // The generic bits are tested first and stripped by the return. "GRGX", 0xa0000000, gains
    // 0x120089 and 0x1200a0 and leaves as 0x1200a9, which is kReadExecute.
    if (mask & 0x10000000) mask |= 0x1f01ff;
    if (mask & 0x80000000) mask |= 0x120089;
    if (mask & 0x40000000) mask |= 0x120116;
    if (mask & 0x20000000) mask |= 0x1200a0;
    return mask & 0x0fffffff;
}

struct Ace {
    std::string type, flags, rights, object, inherit, account;
    uint32_t mask = 0;
    bool inherit_only() const { return flags.find("IO") != std::string::npos; }
};

struct Descriptor {
    std::string owner;     // SID
    bool has_dacl = false; // a "D:" part
    // Set for the NO_ACCESS_CONTROL flag, which like a missing "D:" part leaves the object open to
    // everyone. A "D:" part with no entries is the opposite, since no entry grants anything, so
    // the two must not be merged.
    bool null_dacl = false;
    std::vector<Ace> aces;
};

// The flag pairs of an ACE without one of them.
std::string without_flag(const std::string &flags, const char *flag) {
    std::string out;
    // Stepping by two compares whole flags only, never the end of one with the start of the next:
    // "OICIID" without "ID" is "OICI".
    for (size_t i = 0; i < flags.size(); i += 2)
        if (flags.compare(i, 2, flag) != 0) out += flags.substr(i, 2);
    return out;
}

// On false, d may hold the parts read so far, so callers give up instead of using it. Owner and
// accounts are stored through sid_of, which is what lets trusted compare them as plain text.
bool parse_descriptor(const std::string &text, Descriptor &d) {
    d = Descriptor{};
    // The parts "O:", "G:", "D:", "S:" at the top level, in that order.
    size_t at = 0;
    while (at < text.size()) {
        if (at + 1 >= text.size() || text[at + 1] != ':') return false;
        const char part = text[at];
        if (part != 'O' && part != 'G' && part != 'D' && part != 'S') return false;
        size_t end = at + 2;
        int depth = 0;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '(') ++depth;
            if (c == ')') --depth;
            // A part ends where, outside parentheses, a part letter is followed by a colon. In
            // "O:BAD:PAI(...)" the scan from index 2 stops at the "D" of index 4, so the owner's
            // body is "BA" and the next round starts at "D:".
            if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' &&
                (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
                break;
            ++end;
        }
        const std::string body = text.substr(at + 2, end - at - 2);
        if (part == 'O') d.owner = sid_of(body);
        if (part == 'D') {
            d.has_dacl = true;
            // Without any entry this is npos: the whole body is then flags and the loop below does
            // not run.
            const size_t first = body.find('(');
            const std::string flags = body.substr(0, first);
            if (flags.find("NO_ACCESS_CONTROL") != std::string::npos) d.null_dacl = true;
            for (size_t open = first; open != std::string::npos; open = body.find('(', open + 1)) {
                const size_t close = body.find(')', open);
                if (close == std::string::npos) return false;
                std::vector<std::string> fields;
                std::string field;
                for (size_t i = open + 1; i < close; ++i) {
                    if (body[i] == ';') {
                        fields.push_back(field);
                        field.clear();
                    } else {
                        field += body[i];
                    }
                }
                fields.push_back(field);
                // The account is the sixth field, so a shorter entry fails the whole text rather
                // than being left out of the answer.
                if (fields.size() < 6) return false;
                Ace ace{fields[0], fields[1], fields[2], fields[3], fields[4], sid_of(fields[5]), 0};
                if (!parse_rights(ace.rights, ace.mask)) return false;
                d.aces.push_back(ace);
                // The loop's next search starts just after this entry's closing parenthesis.
                open = close;
            }
        }
        at = end;
    }
    return true;
}

// The principals whose rights are their own business: the owner, SYSTEM,
// Administrators, TrustedInstaller, and the owner's own stand-ins.
bool trusted(const Descriptor &d, const std::string &sid) {
    return sid == d.owner || sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == kTrustedInstaller ||
           sid == "S-1-3-4" || sid == "S-1-3-0";
}

bool allows(const Ace &ace) { return ace.type == "A" || ace.type == "XA"; }

std::string hex(uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", mask);
    return text;
}

std::string ace_text(const std::string &type, const std::string &flags, const std::string &rights, const Ace &from,
                     const std::string &account) {
    return "(" + type + ";" + flags + ";" + rights + ";" + from.object + ";" + from.inherit + ";" + account + ")";
}

} // namespace

// Works on the entries alone: each untrusted account with an effective allow entry that holds a
// change right is listed once, as a SID.
bool foreign_writers(const std::string &sddl, std::vector<std::string> &writers) {
    writers.clear();
    Descriptor d;
    if (!parse_descriptor(sddl, d)) return false;
    // Without an access list Windows grants everyone full access, so Everyone is the one writer to
    // report.
    if (!d.has_dacl || d.null_dacl) {
        writers.push_back("S-1-1-0");
        return true;
    }
    for (const Ace &ace : d.aces) {
        if (!allows(ace) || ace.inherit_only() || trusted(d, ace.account)) continue;
        // "FW", 0x120116, holds 0x2 and 0x4 and counts as changing; "FR", 0x120089, holds none of
        // the change rights and is passed over.
        if (!(specific(ace.mask) & kChangeRights) && !(ace.mask & kChangeRights)) continue;
        bool seen = false;
        for (const std::string &w : writers) seen = seen || w == ace.account;
        if (!seen) writers.push_back(ace.account);
    }
    return true;
}

// Sorts the entries into groups and joins them again. "O:BAD:AI(A;OICIID;0x1301bf;;;AU)" becomes
// "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-5-11)", with S-1-5-11 in *changed.
// A list that was read yields at least "D:PAI", so "" can only mean an unreadable text.
std::string protected_dacl(const std::string &sddl, std::vector<std::string> *changed) {
    if (changed) changed->clear();
    Descriptor d;
    if (!parse_descriptor(sddl, d)) return "";
    std::string denies, kept, others;
    // One account may have several entries that lose rights; it is recorded once, at the first.
    auto cut = [&](const std::string &sid) {
        if (!changed) return;
        for (const std::string &c : *changed)
            if (c == sid) return;
        changed->push_back(sid);
    };
    if (!d.has_dacl || d.null_dacl) {
        // Everyone had full access through the missing list. Writing only the full-control entries
        // would take reading away as well, so read and execute are granted explicitly.
        others = "(A;OICI;" + hex(kReadExecute) + ";;;S-1-1-0)";
        cut("S-1-1-0");
    }
    for (const Ace &ace : d.aces) {
        // Inherited entries become the folder's own: nothing comes from
        // above any more.
        const std::string flags = without_flag(ace.flags, "ID");
        // Entries that do not allow are carried over with their rights untouched; cutting a deny
        // entry's mask would widen access.
        if (!allows(ace)) {
            denies += ace_text(ace.type, flags, ace.rights, ace, ace.account);
            continue;
        }
        if (ace.account == kTrustedInstaller) {
            kept += ace_text(ace.type, flags, ace.rights, ace, ace.account);
            continue;
        }
        if (trusted(d, ace.account)) continue; // full control follows
        const uint32_t rights = specific(ace.mask);
        // Inherit-only entries are cut here too, unlike in foreign_writers, because files and
        // folders created below would receive their rights.
        if (rights & kChangeRights) cut(ace.account);
        const uint32_t left = rights & kReadExecute;
        // An entry with nothing left of read and execute, such as one with only 0x2, is dropped
        // altogether.
        if (left) others += ace_text(ace.type, flags, hex(left), ace, ace.account);
    }
    std::string full = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    // The owner gets an entry of its own only when the two fixed ones do not already cover it.
    if (!d.owner.empty() && d.owner != "S-1-5-18" && d.owner != "S-1-5-32-544") full += "(A;OICI;FA;;;" + d.owner + ")";
    // Windows checks entries in order until the rights are decided, so the denies must stand
    // before the grants to keep their effect.
    return "D:PAI" + denies + full + kept + others;
}

bool dacl_protected(const std::string &sddl) {
    const size_t at = sddl.find("D:");
    if (at == std::string::npos) return false;
    // The scan stops at the first entry because rights such as "RP" and "WP" hold a P of their
    // own.
    for (size_t i = at + 2; i < sddl.size() && sddl[i] != '('; ++i)
        if (sddl[i] == 'P') return true; // among P, AI, AR: none else holds a P
    return false;
}

// Takes an alias or a SID. An unknown SID comes back as it was given, which principal_name uses to
// see that no name was found.
std::string well_known_name(const std::string &sid) {
    const std::string full = sid_of(sid);
    for (const auto &a : kAccounts)
        if (full == a.sid) return a.name;
    if (full == kTrustedInstaller) return "NT SERVICE\\TrustedInstaller";
    return full;
}

} // namespace kiv_tools
