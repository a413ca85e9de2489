// Whole-file work on top of the file objects and the path operations: unique
// temporary files, whole-file writes, atomic publishing through a temporary
// sibling, copying, moving and resizing by path.
#include <cstring>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/random.h>
#include <zul/time.h>

#include "core/internal.h"
#include "core/win_codes.h"
#include "file_internal.h"

using zul::Owned;
using zul::detail::file_bad_path;
using zul::detail::file_raise;
using zul::detail::KeepError;
namespace win = zul::detail::win;

namespace {

constexpr uint32_t kUniqueFlags = ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_EXCLUSIVE;
constexpr uint32_t kWriteAllFlags = ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_TRUNCATE;
constexpr uint32_t kTempMode = 0600;
constexpr uint32_t kSiblingMode = 0666;
constexpr int kUniqueAttempts = 128;
constexpr size_t kCopyChunk = 65536;
// Hidden, system, not content-indexed: what a replaced file's name keeps.
// Read-only is left out, or the temporary could not be cleaned up; a new file
// has the archive bit already.
constexpr uint32_t kCarriedAttributes =
    win::kAttributeHidden | win::kAttributeSystem | win::kAttributeNotContentIndexed;

// A file that is closed at the end of its scope unless closed before; the
// close on a failure path never hides the failure.
class OpenFile {
  public:
    explicit OpenFile(zul_file *file) : file_(file) {}
    ~OpenFile() {
        if (!file_) return;
        KeepError keep;
        zul_file_close(file_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    explicit operator bool() const { return file_ != nullptr; }
    zul_file *get() const { return file_; }
    bool close() {
        zul_file *file = file_;
        file_ = nullptr;
        return zul_file_close(file);
    }

  private:
    zul_file *file_;
};

// The path of a temporary sibling, deleted at the end of its scope unless it
// was settled (renamed into place, or kept because it holds the only copy of
// the data). The deletion never hides the failure that made it necessary.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary() {
        if (path_ && !settled_) {
            KeepError keep;
            zul_file_delete(path_);
        }
        zul_free(path_);
    }
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    char **out() { return &path_; }
    const char *path() const { return path_; }
    void settle() { settled_ = true; }

  private:
    char *path_ = nullptr;
    bool settled_ = false;
};

bool bad_data(zul_span data) {
    if (data.data || !data.len) return false;
    zul_raise_invalid_argument();
    return true;
}

bool same_file(const zul_file_metadata &a, const zul_file_metadata &b) {
    return (a.valid & b.valid & ZUL_FILE_HAS_IDENTITY) && a.volume_serial == b.volume_serial &&
           a.file_index == b.file_index && a.file_index_high == b.file_index_high;
}

// A temporary sibling of target in target's own directory, so that the final
// rename never crosses a volume. A bare name's directory is the current one.
zul_file *create_sibling(const char *target, const char *prefix, Temporary &temp) {
    Owned<char> parent(zul_path_parent(target));
    if (!parent.get()) return nullptr;
    return zul::detail::file_create_unique(*parent.get() ? parent.get() : ".", prefix, ".tmp", kSiblingMode,
                                           temp.out());
}

bool fail(zul_code code, uint32_t reason, const char *operation, const char *message) {
    file_raise(code, reason, operation, message);
    return false;
}

// How long a refused rename is tried again before the replacement call. A
// reader such as a forwarder holds the target for a few milliseconds, and
// readers come and go: the rename gets through between them, usually within
// a few tries. A holder that keeps the file open longer (an editor, a
// scanner, without delete sharing) outlasts any short wait, and then the
// replacement call does the work.
constexpr int64_t kRenameRetryMs = 100;

// The rename over a target that readers hold open: in one step where the
// system allows it, else again and again for a short while. False with the
// last refusal raised.
bool rename_while_readers_come_and_go(const char *from, const char *to) {
    if (zul::detail::file_rename_over_open(from, to)) return true;
    const zul_deadline deadline = zul_deadline_after_ms(kRenameRetryMs);
    for (;;) {
        zul_clear_error();
        if (zul_file_rename(from, to, true)) return true;
        if (!zul_file_error_in_use(zul_last_error())) return false;
        // A clock that cannot be read ends the waiting at once.
        zul_error *refusal = zul_error_take();
        const int64_t left = zul_deadline_remaining_ms(deadline);
        zul_error_release(zul_error_swap(refusal));
        if (left <= 0) return false;
        zul_sleep_ms(1);
    }
}

// The data is written, flushed and closed in the temporary; now it takes the
// target's place. A rename with replacing swaps the name over in one step, so
// the target is never absent, even when the writer dies half-way (the
// replacement call moves the old file aside first and the new one in after,
// with a moment between in which the name does not exist, and a reader
// opening it then finds nothing). The rename is refused while someone has the
// old file open; it is tried again while readers come and go, and only a
// holder that stays leaves the work to the replacement call.
bool put_in_place(const char *path, bool existed, uint32_t attributes, Temporary &temp) {
    if (!existed) return zul_file_rename(temp.path(), path, true);
    // A read-only target is left to the replacement call, which refuses it
    // (a rename over it would succeed on some file systems).
    if (!(attributes & win::kAttributeReadOnly)) {
        // The name keeps the attributes it had, as with the replacement call.
        const uint32_t carried = attributes & kCarriedAttributes;
        if (carried && !zul_file_set_attributes(temp.path(), carried)) return false;
        if (zul_file_rename(temp.path(), path, true)) return true;
        if (!zul_file_error_in_use(zul_last_error())) return false;
        if (rename_while_readers_come_and_go(temp.path(), path)) return true;
        if (!zul_file_error_in_use(zul_last_error())) return false;
        zul_clear_error();
    }
    uint32_t native = 0;
    if (zul::detail::file_replace(path, temp.path(), &native)) return true;
    if (native == 0) return false; // a path did not convert; raised
    if (native == win::kFileNotFound || native == win::kPathNotFound) return zul_file_rename(temp.path(), path, true);
    if (native != win::kUnableToMoveReplacement && native != win::kUnableToMoveReplacement2) {
        zul::detail::file_raise_native(ZUL_FILE_R_RENAME, "publish", native,
                                       "failed to atomically replace the target file");
        return false;
    }
    // The old content is gone from the target's name and the new content
    // lives only in the temporary: finish the move by hand, and if that fails
    // too, keep the temporary and say where it is.
    if (zul_file_rename(temp.path(), path, true)) return true;
    zul_error *rename_error = zul_error_take();
    zul::detail::file_raise_native(ZUL_FILE_R_RENAME, "publish", native, "failed to atomically replace the target file",
                                   temp.path(), rename_error);
    zul_error_release(rename_error);
    temp.settle();
    return false;
}

} // namespace

namespace zul::detail {

zul_file *file_create_unique(const char *directory, const char *prefix, const char *suffix, uint32_t mode,
                             char **path) {
    if (path) *path = nullptr;
    if (!prefix) prefix = ".zul-";
    if (!suffix) suffix = ".tmp";
    if (!path || mode >= 010000 || (directory && !*directory) || !file_affix_valid(prefix, false) ||
        !file_affix_valid(suffix, true)) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    Owned<char> temp_dir;
    if (!directory) {
        temp_dir.reset(file_temp_directory());
        if (!temp_dir.get()) return nullptr;
        directory = temp_dir.get();
    }
    const size_t prefix_len = std::strlen(prefix);
    const size_t suffix_len = std::strlen(suffix);
    if (prefix_len > SIZE_MAX - 17 - suffix_len) {
        zul_raise_size_overflow();
        return nullptr;
    }
    Owned<char> leaf(static_cast<char *>(zul_malloc(prefix_len + 16 + suffix_len + 1)));
    if (!leaf.get()) return nullptr;
    std::memcpy(leaf.get(), prefix, prefix_len);
    std::memcpy(leaf.get() + prefix_len + 16, suffix, suffix_len + 1);
    const zul_file_options options{kUniqueFlags, mode, zul::detail::kShareAll};
    for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
        unsigned char bytes[8];
        if (!zul_random_bytes(bytes, sizeof bytes)) return nullptr;
        file_temp_digits(bytes, leaf.get() + prefix_len);
        Owned<char> name(zul_path_join(directory, leaf.get()));
        if (!name.get()) return nullptr;
        if (zul_file *file = zul_file_open_ex(name.get(), &options)) {
            *path = name.release();
            return file;
        }
        if (zul_error_code(zul_last_error()) != ZUL_ALREADY_EXISTS) return nullptr;
        zul_clear_error();
    }
    file_raise(ZUL_NO_CAPACITY, ZUL_FILE_R_TEMP, "temp", "could not create a unique temporary file");
    return nullptr;
}

} // namespace zul::detail

extern "C" {

zul_file *zul_file_create_temp(const char *directory, const char *prefix, const char *suffix, char **path) {
    return zul::detail::file_create_unique(directory, prefix, suffix, kTempMode, path);
}

bool zul_file_write_all_with(const char *path, zul_span data, uint32_t flags) {
    if (bad_data(data)) return false;
    OpenFile file(zul_file_open(path, flags));
    return file && zul_file_write_full(file.get(), data.data, data.len, nullptr) && file.close();
}

bool zul_file_write_all(const char *path, zul_span data) { return zul_file_write_all_with(path, data, kWriteAllFlags); }

bool zul_file_publish(const char *path, zul_span data) {
    if (file_bad_path(path) || bad_data(data)) return false;
    bool existed = false;
    uint32_t type = 0, attributes = 0;
    if (!zul::detail::file_probe_attributes(path, &existed, &type, &attributes)) return false;
    if (existed && type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_RENAME, "publish", "the atomic write target is not a regular file");
    Temporary temp;
    OpenFile file(create_sibling(path, ".zul-write-", temp));
    if (!file || !zul_file_write_full(file.get(), data.data, data.len, nullptr) || !zul_file_flush(file.get()) ||
        !file.close())
        return false;
    if (!put_in_place(path, existed, attributes, temp)) return false;
    temp.settle();
    return true;
}

bool zul_file_copy(const char *source, const char *target, bool overwrite, bool follow) {
    if (file_bad_path(source) || file_bad_path(target)) return false;
    zul_file_metadata m{};
    if (!zul_file_stat_path(source, follow, &m)) return false;
    if (m.type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_COPY, "copy", "the copy source path is not a regular file");
    // From here on every way out closes the source.
    OpenFile in(zul_file_open(source, ZUL_FILE_READ | (follow ? 0u : uint32_t{ZUL_FILE_NO_FOLLOW})));
    if (!in || !zul_file_stat(in.get(), &m)) return false;
    bool exists = false;
    zul_file_metadata t{};
    if (!zul_file_probe(target, false, &exists, &t)) return false;
    if (m.type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_COPY, "copy", "the copy source is not a regular file");
    if (exists && t.type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_COPY, "copy", "the copy target is not a regular file");
    if (exists && same_file(m, t))
        return fail(ZUL_INVALID_ARGUMENT, ZUL_FILE_R_COPY, "copy", "source and target refer to the same file");
    if (exists && !overwrite)
        return fail(ZUL_ALREADY_EXISTS, ZUL_FILE_R_COPY, "copy", "the copy target already exists");
    Temporary temp;
    OpenFile out(create_sibling(target, ".zul-copy-", temp));
    if (!out) return false;
    Owned<char> buffer(static_cast<char *>(zul_malloc(kCopyChunk)));
    if (!buffer.get()) return false;
    for (;;) {
        size_t got = 0;
        if (!zul_file_read(in.get(), buffer.get(), kCopyChunk, &got)) return false;
        if (got == 0) break;
        if (!zul_file_write_full(out.get(), buffer.get(), got, nullptr)) return false;
    }
    if (!in.close() || !out.close() || !zul_file_rename(temp.path(), target, overwrite)) return false;
    temp.settle();
    return true;
}

bool zul_file_move(const char *source, const char *target, bool overwrite) {
    if (file_bad_path(source) || file_bad_path(target)) return false;
    zul_file_metadata m{};
    if (!zul_file_stat_path(source, false, &m)) return false;
    if (m.type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_RENAME, "move", "the move source path is not a regular file");
    bool exists = false;
    zul_file_metadata t{};
    if (!zul_file_probe(target, false, &exists, &t)) return false;
    if (exists && t.type != ZUL_FILE_TYPE_REGULAR)
        return fail(ZUL_TYPE_MISMATCH, ZUL_FILE_R_RENAME, "move", "the move target path is not a regular file");
    if (exists && same_file(m, t))
        return fail(ZUL_INVALID_ARGUMENT, ZUL_FILE_R_RENAME, "move", "source and target refer to the same file");
    if (exists && !overwrite)
        return fail(ZUL_ALREADY_EXISTS, ZUL_FILE_R_RENAME, "move", "the move target already exists");
    if (zul_file_rename(source, target, overwrite)) return true;
    if (zul_error_native(zul_last_error()) != win::kNotSameDevice) return false;
    // Another volume: copy, and give up the source only once the copy is in
    // place.
    zul_clear_error();
    return zul_file_copy(source, target, overwrite, false) && zul_file_delete(source);
}

bool zul_file_resize_path(const char *path, uint64_t size) {
    OpenFile file(zul_file_open(path, ZUL_FILE_WRITE));
    return file && zul_file_resize(file.get(), size) && file.close();
}

} // extern "C"
