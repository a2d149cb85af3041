// fuzz_support.h: what the fuzz targets share: a failed property stops the
// process with a message (libFuzzer then keeps the input as a crash, the
// replay fails the test), the input cut into fields, and JSON checks.
#ifndef LVPM_FUZZ_SUPPORT_H
#define LVPM_FUZZ_SUPPORT_H

#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lvpm_fuzz {

[[noreturn]] inline void broken(const char *what, const char *file, int line,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %.*s\n", file, line,
               what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define LVPM_CHECK(cond, detail)                                     \
  do {                                                               \
    if (!(cond)) ::lvpm_fuzz::broken(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

inline std::string_view bytes(const std::uint8_t *d, std::size_t n) {
  return {reinterpret_cast<const char *>(d), n};
}

// The input's fields, separated by NUL bytes.
inline std::vector<std::string> fields(std::string_view in) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nul = in.find('\0', at);
    out.emplace_back(in.substr(at, nul == std::string_view::npos
                                       ? std::string_view::npos
                                       : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  return out;
}

// True when text is one JSON value; strict unless invalid UTF-8 is allowed
// (error messages carry the transport's bytes unchecked).
inline bool is_json(std::string_view text, bool allow_invalid_utf8 = false) {
  yyjson_doc *d = yyjson_read(text.data(), text.size(),
                              allow_invalid_utf8
                                  ? YYJSON_READ_ALLOW_INVALID_UNICODE
                                  : 0);
  const bool ok = d != nullptr;
  yyjson_doc_free(d);
  return ok;
}

// The string member "error" of an error JSON, or false when text is not one.
inline bool error_text(std::string_view text, std::string *msg) {
  yyjson_doc *d = yyjson_read(text.data(), text.size(),
                              YYJSON_READ_ALLOW_INVALID_UNICODE);
  yyjson_val *root = yyjson_doc_get_root(d);
  yyjson_val *e = yyjson_obj_get(root, "error");
  const bool ok = yyjson_is_obj(root) && yyjson_obj_size(root) == 1 &&
                  yyjson_is_str(e);
  if (ok) msg->assign(yyjson_get_str(e), yyjson_get_len(e));
  yyjson_doc_free(d);
  return ok;
}

}  // namespace lvpm_fuzz

#endif  // LVPM_FUZZ_SUPPORT_H
