// The child's environment block: the parent's (or none) with the
// configuration's changes, sorted as Windows wants it.
#include <cstdlib>
#include <cwchar>

#include "process_spawn_win.h"

namespace zul::detail {
namespace {

// A growing list of owned wide texts.
struct Entries {
    // The list owns each text and the array itself; copying is deleted because two lists would
    // free the same texts.
    wchar_t **items = nullptr;
    size_t count = 0, capacity = 0;
    Entries() = default;
    Entries(const Entries &) = delete;
    Entries &operator=(const Entries &) = delete;
    ~Entries() {
        for (size_t i = 0; i < count; ++i) zul_free(items[i]);
        zul_free(items);
    }
    // Takes ownership even when it fails, so callers never free the text. A null argument returns
    // false, which lets the result of an allocation be passed straight in.
    bool add(wchar_t *owned) {
        if (!owned) return false;
        if (count == capacity) {
            const size_t grown = capacity ? capacity * 2 : 64;
            // Kept apart from items, because a failed realloc leaves the old array valid for the
            // destructor to free.
            auto **bigger = static_cast<wchar_t **>(zul_realloc(items, grown * sizeof(wchar_t *)));
            if (!bigger) {
                zul_free(owned);
                return false;
            }
            items = bigger;
            capacity = grown;
        }
        items[count++] = owned;
        return true;
    }
};

// A sep of 0 means no separator. The two extra units are for separator and terminator: "A" and "1"
// with '=' take 1 + 1 + 2 = 4 units, 8 bytes.
wchar_t *join(const wchar_t *a, size_t alen, const wchar_t *b, size_t blen, wchar_t sep) {
    if (alen > SIZE_MAX / 2 - blen - 2) return nullptr;
    auto *out = static_cast<wchar_t *>(zul_malloc((alen + blen + 2) * 2));
    if (!out) return nullptr;
    std::wmemcpy(out, a, alen);
    size_t n = alen;
    if (sep) out[n++] = sep;
    std::wmemcpy(out + n, b, blen);
    out[n + blen] = 0;
    return out;
}

bool build_environment_inner(Launch &launch, const zul_process_config *config) {
    // The override names in UTF-16, in the order of the configuration.
    Entries names;
    for (uint64_t i = 0; i < config->env_count; ++i)
        if (!names.add(zul::to_wide(config->env[i].name).release())) return false;
    Entries entries;
    if (config->inherit_env) {
        wchar_t *block = GetEnvironmentStringsW();
        if (!block) {
            process_raise_native(ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment", GetLastError(),
                                 "parent environment could not be read");
            return false;
        }
        bool ok = true;
        for (const wchar_t *e = block; ok && *e; e += std::wcslen(e) + 1) {
            // Per-drive entries ("=C:=C:\x") keep the name that starts with '='.
            const wchar_t *eq = std::wcschr(e + 1, L'=');
            // "PATH=x" gives 4; "=C:=C:\x" gives 3, since the search starts after the first
            // character.
            const size_t name_len = eq ? static_cast<size_t>(eq - e) : std::wcslen(e);
            bool overridden = false;
            for (uint64_t i = 0; !overridden && i < names.count; ++i) {
                // Equal lengths are required first, or an override of "PATH" would also match
                // "PATHEXT" by its prefix.
                overridden = std::wcslen(names.items[i]) == name_len && _wcsnicmp(names.items[i], e, name_len) == 0;
            }
            // Joining with an empty text makes a plain copy, needed because the block is freed
            // below.
            if (!overridden) ok = entries.add(join(e, std::wcslen(e), L"", 0, 0));
        }
        // Freed before ok is tested, so that a failed copy does not leak the block.
        FreeEnvironmentStringsW(block);
        if (!ok) return false;
    }
    for (uint64_t i = 0; i < config->env_count; ++i) {
        // The parent's entry was already dropped above, so adding nothing removes the variable.
        if (!config->env[i].value) continue;
        bool later = false;
        // Among repeated names the last wins, ignoring case: A=1 then a=2 leaves a=2, and A=1 then
        // A with a null value leaves neither.
        for (uint64_t j = i + 1; !later && j < config->env_count; ++j) {
            later = _wcsicmp(names.items[i], names.items[j]) == 0;
        }
        if (later) continue;
        const Wide value = zul::to_wide(config->env[i].value);
        if (!value.get()) return false;
        const wchar_t *name = names.items[i];
        if (!entries.add(join(name, std::wcslen(name), value.get(), std::wcslen(value.get()), L'='))) return false;
    }
    std::qsort(entries.items, entries.count, sizeof(wchar_t *), [](const void *a, const void *b) {
        return _wcsicmp(*static_cast<wchar_t *const *>(a), *static_cast<wchar_t *const *>(b));
    });
    // The block ends with an extra zero, and an empty one needs two. "A=1" and "B=2" take 1 + 4 +
    // 4 = 9 units.
    size_t units = entries.count ? 1 : 2;
    for (size_t i = 0; i < entries.count; ++i) units += std::wcslen(entries.items[i]) + 1;
    // The zeroed memory supplies every terminator, so the loop copies only the characters and
    // steps over one unit.
    auto *block = static_cast<wchar_t *>(zul_calloc(units, 2));
    if (!block) return false;
    wchar_t *out = block;
    for (size_t i = 0; i < entries.count; ++i) {
        const size_t n = std::wcslen(entries.items[i]);
        std::wmemcpy(out, entries.items[i], n);
        out += n + 1;
    }
    launch.environment.reset(block);
    return true;
}

} // namespace

// Some failures inside raise their own error and others just return false; an error already set is
// kept, and only its absence is reported as lack of memory.
bool build_environment(Launch &launch, const zul_process_config *config) {
    if (build_environment_inner(launch, config)) return true;
    if (!zul_last_error()) {
        process_raise(ZUL_NO_MEMORY, ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment",
                      "process environment could not be built");
    }
    return false;
}

} // namespace zul::detail
