// What the document builder may do that the public operations do not: put a
// value it has just made, and holds the only reference to, straight into a
// container of its own, inside a gate entry it holds for the whole parse.
#pragma once

#include <zul/value.h>

namespace zul::detail {

// The pages that the values of one document are carved from. The builder
// opens them for an input of a given length (null with the error when there
// is no memory) and closes them when it is done; they go back when the last
// of their values does.
struct DocPages;
DocPages *doc_pages_open(size_t input_len);
void doc_pages_close(DocPages *pages);

// New values carved from the pages, with one strong reference each; null with
// the error when no page can be had. doc_new_value takes a scalar kind (int,
// uint or float) and the payload's bits; doc_new_container an array or object.
zul_value *doc_new_value(DocPages *pages, uint16_t kind, uint64_t bits);
zul_value *doc_new_string(DocPages *pages, zul_span text);
zul_value *doc_new_container(DocPages *pages, uint16_t kind);
// Marks the value that the document's root slot holds.
void doc_set_root(zul_value *root);

// Gives a document array, made by doc_new_container and empty so far, its
// items in a slice of exactly their number carved from its pages, taking
// over the caller's references. False with the error (nothing taken) on a
// wrong, dead or filled array or no memory.
bool doc_finish_array(zul_value *array, zul_value *const *items, uint64_t count);

enum class Adopt { inserted, duplicate, replaced, failed };

// Inserts a member, taking over the caller's reference unless the result is
// duplicate (the name exists and keep_last is false: nothing changes) or
// failed. With keep_last an existing member's value is replaced in place.
Adopt value_object_adopt(zul_value *object, zul_span name, zul_value *item, bool keep_last);

} // namespace zul::detail
