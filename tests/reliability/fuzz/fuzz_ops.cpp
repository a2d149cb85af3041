// Fuzz target: whole operations whose service answers come from the input.
// Fields (NUL-separated): a control byte (operation, record or flat export,
// write gate, output mode), the settings, the operation's argument, then one
// answer per request (see fuzz_io.h). Whatever the answers, the outcome is a
// defined result code; a success is JSON of the operation's shape in the
// caller's buffer and the result slot; a failure is the error JSON of the
// error slot's message; every transport buffer comes back; requests go only
// where they should; and no failure text holds the API key, as typed or
// percent-encoded.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_io.h"
#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

using lvpm_fuzz::FuzzIo;

constexpr int kBig = 1 << 16;

struct Control {
  int op;        // 0 validate, 1 list, 2 stream_url, 3 download
  bool flat;     // through the flat exports over lvpm_set_io
  bool writes;   // the write gate
  int cap_mode;  // 0 large, 1 small, 2 fetch mode (flat) or null buffer
  bool null_arg;
};

Control control(const std::string &f) {
  const auto c = static_cast<unsigned char>(f.empty() ? 0 : f[0]);
  return {c & 3, (c & 4) != 0, (c & 8) != 0, ((c >> 4) & 3) % 3, (c & 64) != 0};
}

int call(const Control &c, const quarnel_io *io, const char *settings,
         const char *arg, char *out, int cap) {
  if (c.flat) {
    switch (c.op) {
      case 0: return lvpm_validate(settings, out, cap);
      case 1: return lvpm_list(settings, arg, out, cap);
      case 2: return lvpm_stream_url(settings, arg, out, cap);
      default: return lvpm_download(settings, arg, out, cap);
    }
  }
  const trov_handler *h = trov_get();
  switch (c.op) {
    case 0: return h->validate(io, settings, out, cap);
    case 1: return h->list(io, settings, arg, out, cap);
    case 2: return h->stream_url(io, settings, arg, out, cap);
    default: return h->download(io, settings, arg, out, cap);
  }
}

std::string key_of(const std::string &settings) {
  lvpm_cfg cfg{};
  char msg[kMsgSize];
  std::string key;
  if (lvpm_cfg_parse(settings.c_str(), 1, &cfg, msg, sizeof msg) == TROV_OK)
    key = cfg.apikey;
  lvpm_cfg_free(&cfg);
  return key;
}

std::string link_of(const std::string &config) {
  lvpm_dlcfg c{};
  char msg[kMsgSize];
  std::string link;
  if (lvpm_dlcfg_parse(config.c_str(), &c, msg, sizeof msg) == TROV_OK)
    link = c.link;
  lvpm_dlcfg_free(&c);
  return link;
}

void no_key(const std::string &text, const std::string &key,
            const std::string &ekey, const char *where) {
  // The mask is '*': a key made partly of stars reappears wherever its other
  // characters stand in the text next to a masked run, without any of the
  // key's own bytes being shown.
  if (key.size() < 4 || key.find('*') != std::string::npos) return;
  LVPM_CHECK(text.find(key) == std::string::npos,
             std::string(where) + ": " + text);
  LVPM_CHECK(text.find(ekey) == std::string::npos,
             std::string(where) + ": " + text);
}

// Every entry a listing answers with is an argument stream_url accepts.
void entries_resolve(const std::string &list) {
  yyjson_doc *d = yyjson_read(list.data(), list.size(), 0);
  yyjson_val *arr = yyjson_doc_get_root(d);
  LVPM_CHECK(yyjson_is_arr(arr), list);
  std::size_t i, max;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, max, e) {
    char *text = yyjson_val_write(e, 0, nullptr);
    char *link = nullptr, *item = nullptr;
    char msg[kMsgSize] = {};
    LVPM_CHECK(lvpm_entry_link(text, &link, &item, msg, sizeof msg) == TROV_OK,
               std::string(text) + ": " + msg);
    std::free(link);
    std::free(item);
    std::free(text);
  }
  yyjson_doc_free(d);
}

void check_urls(const Control &c, const FuzzIo &fio, const std::string &ekey,
                const std::string &link) {
  const std::string api = lvpm_base_url();
  const std::size_t most = c.op == 3 ? 5 : 1;
  LVPM_CHECK(fio.urls().size() <= most, std::to_string(fio.urls().size()));
  for (const std::string &u : fio.urls()) {
    if (c.op == 3 && u == link) continue;
    LVPM_CHECK(u.starts_with(api), u);
    const std::size_t q = u.find('?');
    LVPM_CHECK(q != std::string::npos &&
                   u.compare(q, 8 + ekey.size(), "?apikey=" + ekey) == 0,
               u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  std::vector<std::string> f = lvpm_fuzz::fields(lvpm_fuzz::bytes(d, n));
  f.resize(std::max<std::size_t>(f.size(), 3));
  const Control c = control(f[0]);
  const std::string &settings = f[1];
  const std::string &arg = f[2];
  const std::string key = key_of(settings);
  char *enc = quarnel_percent_encode(key.c_str());
  const std::string ekey = enc;
  std::free(enc);
  FuzzIo fio(std::vector<std::string>(f.begin() + 3, f.end()), key, ekey);

  static char out[kBig];
  std::memset(out, 'x', 64);
  out[64] = '\0';
  char *buf = c.cap_mode == 2 ? nullptr : out;
  const int cap = c.cap_mode == 0 ? kBig : (c.cap_mode == 1 ? 24 : 0);

  lvpm_allow_writes(c.writes ? 1 : 0);
  if (c.flat) lvpm_set_io(fio.io());
  const int rc = call(c, fio.io(), settings.c_str(),
                      c.null_arg ? nullptr : arg.c_str(), buf, cap);
  lvpm_set_io(nullptr);
  lvpm_allow_writes(0);

  const std::string result = lvpm_result_json();
  const std::string error = lvpm_last_error();
  LVPM_CHECK(rc <= TROV_OK && rc >= TROV_E_BUFFER, std::to_string(rc));
  LVPM_CHECK(fio.outstanding() == 0, "transport buffers not handed back");
  check_urls(c, fio, ekey, c.op == 3 ? link_of(arg) : "");
  if (c.op == 3 && !c.writes) LVPM_CHECK(fio.urls().empty(), "gate closed");

  const bool fetched = c.flat && c.cap_mode == 2;
  if (rc == TROV_OK || rc == TROV_E_BUFFER) {
    // A success: the whole answer is in the result slot.
    LVPM_CHECK(lvpm_fuzz::is_json(result), result);
    const char open = c.op == 1 ? '[' : '{';
    LVPM_CHECK(!result.empty() && result[0] == open, result);
    if (c.op == 1) entries_resolve(result);
    if (rc == TROV_OK) {
      LVPM_CHECK(error.empty(), error);
      if (!fetched) LVPM_CHECK(result == out, out);
    } else {
      LVPM_CHECK(!fetched, "fetch mode reports a success as TROV_OK");
      LVPM_CHECK(error == "output buffer too small", error);
      if (buf != nullptr && cap > 0) LVPM_CHECK(out[0] == '\0', out);
    }
    return 0;
  }
  LVPM_CHECK(result.empty(), result);
  LVPM_CHECK(!error.empty(), "a failure without a message");
  no_key(error, key, ekey, "error slot");
  if (buf != nullptr && cap > 0) {
    const std::string o = out;
    lvpm_buf want{};
    LVPM_CHECK(lvpm_buf_adds(&want, "{\"error\":") == 0 &&
                   lvpm_buf_json_str(&want, error.c_str()) == 0 &&
                   lvpm_buf_adds(&want, "}") == 0,
               error);
    // An error JSON too long for the buffer leaves it empty.
    if (want.n < static_cast<std::size_t>(cap)) {
      LVPM_CHECK(o == want.p, o);
      // The error JSON says what the error slot says, which holds no key.
      // Its raw text is not searched: the structure's own "error" and the
      // escapes (\u0001) can spell a short key without any echo of it.
      std::string msg;
      LVPM_CHECK(lvpm_fuzz::error_text(o, &msg) && msg == error, o);
    } else {
      LVPM_CHECK(o.empty(), o);
    }
    lvpm_buf_free(&want);
  }
  return 0;
}
