// json_text.h: the little JSON the hosts write (settings, a
// listing entry, a download configuration) and read back (answers), over
// yyjson so every text is escaped and parsed by the book.
#ifndef LVPM_TOOLS_JSON_TEXT_H
#define LVPM_TOOLS_JSON_TEXT_H

#include <yyjson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lvpm_tool {

// A flat JSON object built member by member; keys must be string literals.
class JsonWriter {
 public:
  JsonWriter();
  JsonWriter(const JsonWriter &) = delete;
  JsonWriter &operator=(const JsonWriter &) = delete;
  ~JsonWriter();

  JsonWriter &str(const char *key, std::string_view value);
  JsonWriter &boolean(const char *key, bool value);
  JsonWriter &integer(const char *key, long long value);
  // The minified text, or nothing when a value was not valid UTF-8 or memory
  // ran out.
  std::optional<std::string> text() const;

 private:
  yyjson_mut_doc *doc_;
  yyjson_mut_val *root_;
  bool ok_;
};

struct DocFree {
  void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
using JsonDoc = std::unique_ptr<yyjson_doc, DocFree>;

// Parses an answer; null when it is not JSON.
JsonDoc parse_json(const std::string &text);
// Parses *text in place, which the document's strings then point into:
// *text must outlive it and is no longer the answer. Null when it is not
// JSON. One copy of a large answer less than parse_json (none at all when
// *text has room for yyjson's few bytes of padding, as an Outcome's has).
JsonDoc parse_json_in_place(std::string *text);

// Member readers that tolerate a null object and a wrong type.
std::string get_str(yyjson_val *obj, const char *key);
// The same, as a view into the document.
std::string_view get_view(yyjson_val *obj, const char *key);
long long get_int(yyjson_val *obj, const char *key, long long fallback);
bool get_true(yyjson_val *obj, const char *key);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_JSON_TEXT_H
