// Fuzz target: percent-encoding and the text writers built on it. The
// encoding keeps exactly the unreserved bytes, decodes back to the input,
// and every query parameter and JSON string the buffer writes reads back as
// the text that went in.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoder writes
}

std::string decode(std::string_view e) {
  std::string out;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] != '%') {
      LVPM_CHECK(unreserved(static_cast<unsigned char>(e[i])), e);
      out += e[i];
      continue;
    }
    LVPM_CHECK(i + 2 < e.size(), e);
    const int hi = hexval(e[i + 1]);
    const int lo = hexval(e[i + 2]);
    LVPM_CHECK(hi >= 0 && lo >= 0, e);
    const auto c = static_cast<unsigned char>(hi * 16 + lo);
    LVPM_CHECK(!unreserved(c), e);
    out += static_cast<char>(c);
    i += 2;
  }
  return out;
}

void buffer_shape(const lvpm_buf &b) {
  LVPM_CHECK(b.p != nullptr && b.n < b.cap && b.p[b.n] == '\0',
             "buffer not terminated");
  std::size_t c = 256;
  while (c < b.cap) c *= 2;
  LVPM_CHECK(c == b.cap, "capacity not 256 * 2^k");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string text(lvpm_fuzz::bytes(d, n));
  const std::string s(text.c_str());

  char *enc = quarnel_percent_encode(s.c_str());
  LVPM_CHECK(enc != nullptr, s);
  LVPM_CHECK(decode(enc) == s, enc);

  lvpm_buf q{};
  LVPM_CHECK(lvpm_buf_adds(&q, "folder/list") == 0, s);
  LVPM_CHECK(lvpm_buf_query(&q, "id", s.c_str()) == 0, s);
  LVPM_CHECK(lvpm_buf_query(&q, "x", s.c_str()) == 0, s);
  buffer_shape(q);
  LVPM_CHECK(std::string(q.p) == std::string("folder/list?id=") + enc + "&x=" + enc,
             q.p);
  lvpm_buf_free(&q);
  std::free(enc);

  // A JSON string of any bytes reads back as those bytes.
  lvpm_buf j{};
  LVPM_CHECK(lvpm_buf_json_str(&j, s.c_str()) == 0, s);
  buffer_shape(j);
  yyjson_doc *doc = yyjson_read(j.p, j.n, YYJSON_READ_ALLOW_INVALID_UNICODE);
  yyjson_val *v = yyjson_doc_get_root(doc);
  LVPM_CHECK(yyjson_is_str(v) &&
                 std::string(yyjson_get_str(v), yyjson_get_len(v)) == s,
             j.p);
  yyjson_doc_free(doc);

  // Formatted appends of any length keep the whole text.
  LVPM_CHECK(lvpm_buf_addf(&j, "[%s]", s.c_str()) == 0, s);
  buffer_shape(j);
  LVPM_CHECK(std::string_view(j.p, j.n).ends_with("[" + s + "]"), s);
  lvpm_buf_free(&j);
  LVPM_CHECK(j.p == nullptr && j.n == 0 && j.cap == 0, "free resets");
  return 0;
}
