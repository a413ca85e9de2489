// The growable NUL-terminated string that the path builders write into.
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

namespace {

// Each mutating call first checks the record with usable, then grows through reserve if needed,
// writes past the current text, and updates the length and terminator last. Appends, single or
// repeated, share append_times, while set_len grows by zero filling. Length and capacity both
// exclude the terminator, so a block holds cap + 1 bytes. A record without a block is a valid
// empty string.
constexpr uint64_t kMaxLen = UINT64_MAX;

// Refuses a null record (invalid-argument) and a broken one (state).
bool usable(const zul_strbuf *b) {
    if (!b) {
        zul_raise_invalid_argument();
        return false;
    }
    // Without a block both counts must be zero; with one, the text must fit its capacity.
    if (b->data ? b->len > b->cap : (b->len || b->cap)) {
        zul_raise_state();
        return false;
    }
    return true;
}

// Makes room for need bytes of text (plus the terminator).
bool reserve(zul_strbuf *b, uint64_t need) {
    if (b->data && need <= b->cap) return true;
    // One more byte is allocated for the terminator, so need + 1 must still fit a size_t.
    if (need == kMaxLen || need >= SIZE_MAX) {
        zul_raise_size_overflow();
        return false;
    }
    uint64_t cap = b->cap < 64 ? 64 : b->cap;
    // Grows by half plus 16: from 64, a need of 100 gives 64 + 48 = 112, allocated as 113 bytes.
    // If a step would overflow, the exact need is used.
    while (cap < need) {
        const uint64_t step = cap / 2 + 16;
        if (cap > (kMaxLen - 1) - step) {
            cap = need;
            break;
        }
        cap += step;
    }
    auto *data = static_cast<char *>(zul_realloc(b->data, static_cast<size_t>(cap) + 1));
    // The record's fields are still unchanged here, so a failed growth keeps the old text and
    // counts.
    if (!data) return false;
    if (!b->data) data[0] = '\0';
    b->data = data;
    b->cap = cap;
    return true;
}

// Where bytes lie relative to the buffer's block: inside its text (the
// offset is returned), elsewhere, or over its spare capacity (refused).
enum class Source { Outside, Inside, Overlap };

Source locate(const zul_strbuf *b, zul_span bytes, size_t &offset) {
    if (!b->data || !bytes.len) return Source::Outside;
    const auto block = reinterpret_cast<uintptr_t>(b->data);
    const auto src = reinterpret_cast<uintptr_t>(bytes.data);
    // Subtracting instead of adding avoids wraparound. With 10 bytes of text, a span at offset 4
    // is inside up to length 6; length 7 would take in the terminator and counts as overlap.
    if (src >= block && src - block <= b->len && bytes.len <= b->len - (src - block)) {
        offset = src - block;
        return Source::Inside;
    }
    const uintptr_t block_end = block + static_cast<uintptr_t>(b->cap) + 1;
    if (src < block_end && src + bytes.len > block) return Source::Overlap;
    return Source::Outside;
}

bool append_times(zul_strbuf *b, zul_span bytes, size_t times) {
    if (!usable(b)) return false;
    if (!bytes.data && bytes.len) {
        zul_raise_invalid_argument();
        return false;
    }
    size_t offset = 0;
    const Source where = locate(b, bytes, offset);
    if (where == Source::Overlap) {
        zul_raise_invalid_argument();
        return false;
    }
    if (times && bytes.len > SIZE_MAX / times) {
        zul_raise_size_overflow();
        return false;
    }
    const uint64_t add = static_cast<uint64_t>(bytes.len) * times;
    // Empty input or zero repeats succeed without allocating, so data may stay null.
    if (add == 0) return true;
    if (add > kMaxLen - b->len) {
        zul_raise_size_overflow();
        return false;
    }
    if (!reserve(b, b->len + add)) return false;
    // The block may have moved; a source inside the text moves with it.
    const char *src = where == Source::Inside ? b->data + offset : bytes.data;
    char *dst = b->data + b->len;
    // An inside source ends at or before the old length, where writing starts, so memcpy never
    // sees overlapping ranges and each repeat reads the original bytes.
    for (size_t k = 0; k < times; ++k, dst += bytes.len) std::memcpy(dst, src, bytes.len);
    b->len += add;
    b->data[b->len] = '\0';
    return true;
}

} // namespace

extern "C" {

// Overwrites the record without freeing, so it must not already own a block.
bool zul_strbuf_init(zul_strbuf *buf) {
    if (!buf) {
        zul_raise_invalid_argument();
        return false;
    }
    *buf = zul_strbuf{};
    return true;
}

void zul_strbuf_release(zul_strbuf *buf) {
    if (!buf) return;
    zul_free(buf->data);
    *buf = zul_strbuf{};
}

// Keeps the block and its capacity for reuse.
bool zul_strbuf_clear(zul_strbuf *buf) {
    if (!usable(buf)) return false;
    buf->len = 0;
    if (buf->data) buf->data[0] = '\0';
    return true;
}

bool zul_strbuf_append(zul_strbuf *buf, zul_span bytes) { return append_times(buf, bytes, 1); }

bool zul_strbuf_append_byte(zul_strbuf *buf, char byte) { return append_times(buf, zul_span{&byte, 1}, 1); }

bool zul_strbuf_append_repeat(zul_strbuf *buf, zul_span bytes, size_t times) { return append_times(buf, bytes, times); }

bool zul_strbuf_set_len(zul_strbuf *buf, size_t len) {
    if (!usable(buf)) return false;
    if (len > buf->len) {
        if (!reserve(buf, len)) return false;
        // The old terminator is overwritten too, so the added text is all zero bytes.
        std::memset(buf->data + buf->len, 0, static_cast<size_t>(len - buf->len));
    }
    buf->len = len;
    if (buf->data) buf->data[len] = '\0';
    return true;
}

// The view is borrowed and a later growth may move the block. Null data marks failure; an empty
// buffer gives "".
zul_span zul_strbuf_view(const zul_strbuf *buf) {
    if (!usable(buf)) return zul_span{nullptr, 0};
    if (!buf->data) return zul_span{"", 0};
    return zul_span{buf->data, static_cast<size_t>(buf->len)};
}

// Ownership passes to the caller and the record becomes empty, so a later release cannot free the
// returned text.
char *zul_strbuf_take(zul_strbuf *buf) {
    if (!usable(buf)) return nullptr;
    if (!buf->data) return zul_strndup("", 0);
    char *text = buf->data;
    *buf = zul_strbuf{};
    return text;
}

} // extern "C"
