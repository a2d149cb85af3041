// json_text.cpp: JSON writing and reading for the hosts.
#include "json_text.h"

#include <cstdlib>


namespace lvpm_tool {

// Members initialise in declaration order, each testing the one before, so a failed allocation
// leaves ok_ false and the later calls add nothing.
JsonWriter::JsonWriter()
    : doc_(yyjson_mut_doc_new(nullptr)),
      root_(doc_ != nullptr ? yyjson_mut_obj(doc_) : nullptr),
      ok_(root_ != nullptr) {
  if (ok_) yyjson_mut_doc_set_root(doc_, root_);
}

JsonWriter::~JsonWriter() { yyjson_mut_doc_free(doc_); }

JsonWriter &JsonWriter::str(const char *key, std::string_view value) {
  // Once an add fails, ok_ stays false and later adds are skipped, so text() gives nothing rather
  // than an object with a member missing. The value is copied into the document, but the key is
  // kept as a pointer.
  ok_ = ok_ && yyjson_mut_obj_add_strncpy(doc_, root_, key, value.data(),
                                          value.size());
  return *this;
}

JsonWriter &JsonWriter::boolean(const char *key, bool value) {
  ok_ = ok_ && yyjson_mut_obj_add_bool(doc_, root_, key, value);
  return *this;
}

JsonWriter &JsonWriter::integer(const char *key, long long value) {
  ok_ = ok_ && yyjson_mut_obj_add_sint(doc_, root_, key, value);
  return *this;
}

std::optional<std::string> JsonWriter::text() const {
  if (!ok_) return std::nullopt;
  size_t len = 0;
  // Without flags yyjson refuses invalid UTF-8 rather than passing it on.
  char *p = yyjson_mut_write(doc_, 0, &len);
  if (p == nullptr) return std::nullopt;
  std::string s(p, len);
  // The document uses yyjson's default allocator, so the written text comes from malloc and is
  // freed here.
  std::free(p);
  return s;
}

JsonDoc parse_json(const std::string &text) {
  // Without YYJSON_READ_INSITU yyjson leaves the input unchanged, which makes the const_cast
  // sound.
  return JsonDoc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(),
                                  0, nullptr, nullptr));
}

JsonDoc parse_json_in_place(std::string *text) {
  // Taken before the padding is appended, so the added NULs are not parsed as part of the answer.
  const std::size_t len = text->size();
  // yyjson reads in place up to YYJSON_PADDING_SIZE bytes past the end.
  text->append(YYJSON_PADDING_SIZE, '\0');
  return JsonDoc(yyjson_read_opts(text->data(), len, YYJSON_READ_INSITU,
                                  nullptr, nullptr));
}

std::string_view get_view(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  // A null object or a missing key gives a null v, which fails the type test like a number would.
  return yyjson_is_str(v) ? std::string_view(yyjson_get_str(v), yyjson_get_len(v))
                          : std::string_view();
}

std::string get_str(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v))
                          : std::string();
}

long long get_int(yyjson_val *obj, const char *key, long long fallback) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  // yyjson reads -5 as signed and 5 as unsigned, so both are tested; 5.0 or "5" gives the
  // fallback.
  if (yyjson_is_sint(v)) return yyjson_get_sint(v);
  if (yyjson_is_uint(v)) return static_cast<long long>(yyjson_get_uint(v));
  return fallback;
}

bool get_true(yyjson_val *obj, const char *key) {
  return yyjson_is_true(yyjson_obj_get(obj, key));
}

}  // namespace lvpm_tool
