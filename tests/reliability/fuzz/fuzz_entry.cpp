// Fuzz target: the listing entry that stream_url receives. It is refused
// with its fixed messages, or yields exactly one non-empty text taken from
// one of the entry's own string members.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

// True when s is the value of one of the entry's candidate members, or such
// a value without its first character (a kind letter).
bool from_entry(const std::string &text, const char *s) {
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(d);
  bool found = false;
  for (const char *k : {"locator", "link", "path", "id", "item_id"}) {
    yyjson_val *v = yyjson_obj_get(root, k);
    if (!yyjson_is_str(v)) continue;
    const std::string val(yyjson_get_str(v), yyjson_get_len(v));
    if (val == s || (val.size() > 1 && val.substr(1) == s)) found = true;
  }
  yyjson_doc_free(d);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string text(lvpm_fuzz::bytes(d, n));
  char *link = reinterpret_cast<char *>(1);
  char *item = reinterpret_cast<char *>(1);
  char msg[kMsgSize] = {};
  const int rc = lvpm_entry_link(text.c_str(), &link, &item, msg, sizeof msg);
  const std::string m = msg;
  switch (rc) {
    case TROV_OK: {
      LVPM_CHECK((link == nullptr) != (item == nullptr), text);
      const char *got = link != nullptr ? link : item;
      LVPM_CHECK(*got != '\0', text);
      LVPM_CHECK(from_entry(text.c_str(), got), got);
      LVPM_CHECK(m.empty(), m);
      break;
    }
    case TROV_E_CONFIG:
      LVPM_CHECK(m == "entry is not a JSON object", m);
      break;
    case TROV_E_NOTFOUND:
      LVPM_CHECK(m == "entry has no locator/link/path/id", m);
      break;
    default:
      LVPM_CHECK(false, m);
  }
  if (rc != TROV_OK) LVPM_CHECK(link == nullptr && item == nullptr, text);
  std::free(link);
  std::free(item);
  return 0;
}
