// The child's pipes: reads, writes and closes, each transfer on a private
// copy of the stored end, so that a close on another thread affects only the
// next transfer.
#include <zul/errors.h>
#include <zul/process.h>

#include "core/internal.h"
#include "core/win_codes.h"
#include "process_record.h"
#include "sys.h"

namespace zul::detail {
namespace {

// A private copy of a stream's stored end, made under the lock, so that a
// close on another thread (or by the wait thread) cannot pull the handle from
// under a transfer. Null with the error raised when the stream is closed or
// the copy fails.
void *acquire(zul_process *p, int stream, bool reading) {
    const uint32_t reason = reading ? ZUL_PROCESS_R_READ : ZUL_PROCESS_R_WRITE;
    void *copy = nullptr;
    bool closed = false;
    uint32_t native = 0;
    {
        Locked locked(p);
        void *stored = p->pipes[stream];
        closed = !handle_valid(stored);
        if (!closed && !process_calls().duplicate(stored, &copy)) {
            native = sys::last_native();
            copy = nullptr;
        }
    }
    if (closed) {
        process_raise(ZUL_CLOSED, reason, reading ? "read" : "write", "process pipe is closed");
    } else if (!copy) {
        process_raise_native(reason, reading ? "read.acquire" : "write.acquire", native,
                             "process pipe handle could not be acquired");
    }
    return copy;
}

bool release_private(void *copy) {
    if (process_calls().close(copy)) return true;
    process_raise_native(ZUL_PROCESS_R_CLOSE, "io.release", sys::last_native(),
                         "process pipe operation handle could not be released");
    return false;
}

uint32_t capped(size_t len) { return len > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(len); }

} // namespace

bool close_stream(zul_process *p, int stream) {
    void *h = nullptr;
    {
        Locked locked(p);
        h = p->pipes[stream];
        p->pipes[stream] = kInvalidHandle;
    }
    if (handle_valid(h) && !process_calls().close(h)) {
        process_raise_native(ZUL_PROCESS_R_CLOSE, "close", sys::last_native(), "process pipe could not be closed");
        return false;
    }
    return true;
}

} // namespace zul::detail

using namespace zul::detail;

extern "C" {

int64_t zul_process_read(zul_process *process, int stream, void *buffer, size_t len) {
    if (!process || !buffer || (stream != 1 && stream != 2)) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "read", "process read argument is invalid");
        return -1;
    }
    if (len == 0) return 0;
    void *copy = acquire(process, stream, true);
    if (!copy) return -1;
    uint32_t got = 0;
    if (!process_calls().read(copy, buffer, capped(len), &got)) {
        const uint32_t native = sys::last_native();
        if (native != win::kBrokenPipe && native != win::kHandleEof) {
            process_calls().close(copy);
            process_raise_native(ZUL_PROCESS_R_READ, "read", native, "process output read failed");
            return -1;
        }
        got = 0; // the other side is gone: the end of the data
    }
    if (!release_private(copy)) return -1;
    return got;
}

int64_t zul_process_write(zul_process *process, const void *buffer, size_t len) {
    if (!process || !buffer) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "write", "process write argument is invalid");
        return -1;
    }
    if (len == 0) return 0;
    void *copy = acquire(process, 0, false);
    if (!copy) return -1;
    uint32_t put = 0;
    const bool written = process_calls().write(copy, buffer, capped(len), &put);
    const uint32_t native = sys::last_native();
    if (!release_private(copy) && written) return -1;
    if (!written) {
        process_raise_native(ZUL_PROCESS_R_WRITE, "write", native, "process input write failed");
        return -1;
    }
    return put;
}

bool zul_process_close_stream(zul_process *process, int stream) {
    if (!process || stream < 0 || stream > 2) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "close", "process close argument is invalid");
        return false;
    }
    return close_stream(process, stream);
}

void *zul_process_pipe_handle(zul_process *process, int stream) {
    if (!process || stream < 0 || stream > 2) return kInvalidHandle;
    void *copy = nullptr;
    uint32_t native = 0;
    {
        Locked locked(process);
        void *stored = process->pipes[stream];
        if (!handle_valid(stored)) return kInvalidHandle;
        if (!process_calls().duplicate(stored, &copy)) native = sys::last_native();
    }
    if (native != 0 || !copy) {
        process_raise_native(stream == 0 ? ZUL_PROCESS_R_WRITE : ZUL_PROCESS_R_READ,
                             stream == 0 ? "write.acquire" : "read.acquire", native,
                             "process pipe handle could not be acquired");
        return kInvalidHandle;
    }
    return copy;
}

} // extern "C"
