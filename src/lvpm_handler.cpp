// lvpm_handler.cpp: the handler record the host obtains with trov_get, its
// four operations, the write gate, and delivery of every outcome into the
// caller's buffer and the calling thread's slots.
#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>

#include "lvpm_internal.h"

namespace {

// Read by every download and written by lvpm_allow_writes from any thread
// without a lock, so it has to be atomic; 0 closed, 1 open.
std::atomic<long> s_writes{0};

constexpr const char *kNoTransport = "no transport";
constexpr const char *kTooSmall = "output buffer too small";
constexpr std::string_view kEmptyAnswer = "{}";

// Copies a finished answer of n bytes into the caller's buffer when it fits
// whole; an answer that does not fit leaves an empty text, never a truncated
// JSON. n comes from the buffer that built the answer: a listing can be
// hundreds of MB, too long to measure again.
int emit(const char *json, std::size_t n, char *out, int cap) {
  const bool usable = out != nullptr && cap > 0;
  if (usable && n < static_cast<std::size_t>(cap)) {
    std::memcpy(out, json, n + 1);
    return TROV_OK;
  }
  if (usable) out[0] = '\0';
  return TROV_E_BUFFER;
}

// key: the operation's key scope, or null where the message cannot hold it.
int finish(int rc, lvpm_buf *ok, char *msg, const KeyScope *key, char *out,
           int cap) {
  if (rc == TROV_OK) {
    const bool has = ok != nullptr && lvpm_buf_str(ok) != nullptr;
    const char *j = has ? lvpm_buf_str(ok) : kEmptyAnswer.data();
    const int res =
        emit(j, has ? lvpm_buf_len(ok) : kEmptyAnswer.size(), out, cap);
    const char *err = res == TROV_E_BUFFER ? kTooSmall : "";
    // The result slot keeps the answer's own block: a copy would be one
    // more pass over a listing that can run to hundreds of MB.
    if (has) {
      std::size_t size = 0;
      char *text = lvpm_buf_take(ok, &size);
      lvpm_publish_take(res, err, text, size);
    } else {
      lvpm_publish(res, err, j);
    }
    return res;
  }
  // The root listing and a direct stream answer fail only when their answer
  // buffer cannot grow, and they leave msg alone; the host still gets a reason.
  if (rc == TROV_E_PROTOCOL && msg[0] == '\0')
    (void)lvpm_oom(msg, kMsgSize);
  if (key != nullptr) key->scrub(msg, kMsgSize);
  BufOwner ej;
  const bool built = lvpm_buf_adds(ej.get(), "{\"error\":") == 0 &&
                     lvpm_buf_json_str(ej.get(), msg) == 0 &&
                     lvpm_buf_adds(ej.get(), "}") == 0;
  // The failure keeps its own code even when the error JSON does not fit.
  if (built) (void)emit(lvpm_buf_str(ej.get()), lvpm_buf_len(ej.get()), out, cap);
  lvpm_publish(rc, msg, "");
  return rc;
}

enum class Op { validate, list, stream_url, download };

// One call of a slot as the host made it. arg is the slot's own argument:
// nothing for validate, the folder id (null: the root), the entry, or the
// download configuration.
struct Call {
  Op op;
  const quarnel_io *io;
  const char *settings_json;
  const char *arg;
  char *out;
  int cap;
};

// What stream_url reads from its entry before the session opens.
struct Entry {
  TextPtr link;
  TextPtr item_id;
};

// The list routing. Paths are matched exactly and case-sensitively; a kind
// letter must be followed by an id character, so "t", "f" and "t/..." name
// no folder. The root needs no request, but it is answered inside a session
// like every other path.
int list_step(lvpm_sess *s, const char *folder_id, lvpm_buf *res, char *msg) {
  const char *path = folder_id != nullptr ? folder_id : "";
  const std::string_view f = path;
  if (f.empty()) return lvpm_do_list_root(res, msg, kMsgSize);
  if (f == "transfers" || f == "/transfers")
    return lvpm_do_list_transfers(s, res, msg, kMsgSize);
  if (f == TROV_PATH_TRANSFER_IDS || f == "/" TROV_PATH_TRANSFER_IDS)
    return lvpm_do_list_transfer_ids(s, res, msg, kMsgSize);
  if (f == TROV_PATH_UNFINISHED || f == "/" TROV_PATH_UNFINISHED)
    return lvpm_do_list_unfinished(s, res, msg, kMsgSize);
  if (f == "files" || f == "/files")
    return lvpm_do_list_files(s, res, msg, kMsgSize);
  if (f.size() >= 2 && (f[0] == 't' || f[0] == 'f') && lvpm_is_id_char(f[1]))
    return lvpm_do_list_folder(s, path, res, msg, kMsgSize);
  lvpm_msgf(msg, kMsgSize, "no such folder: %s", path);
  return TROV_E_NOTFOUND;
}

// The operation's own step, inside the open session.
int step(const Call &c, lvpm_sess *s, const Entry &e, lvpm_buf *res,
         char *msg) {
  switch (c.op) {
    case Op::validate:
      return lvpm_do_validate(s, s->cfg->id, res, msg, kMsgSize);
    case Op::list:
      return list_step(s, c.arg, res, msg);
    case Op::stream_url:
      return lvpm_do_stream(s, e.link.get(), e.item_id.get(), res, msg,
                            kMsgSize);
    case Op::download:
      // Read once: a gate change affects downloads that start after it,
      // never one halfway through.
      return lvpm_do_download(s, c.arg, s_writes.load() != 0 ? 1 : 0, res,
                              msg, kMsgSize);
  }
  return TROV_E_PROTOCOL;
}

// The skeleton of every operation, in the order it runs: settings,
// transport, stream_url's entry, the session around the operation's step,
// delivery.
int run(const Call &c) {
  char msg[kMsgSize] = {};
  BufOwner res;
  CfgOwner cfg;
  int rc = lvpm_cfg_parse(c.settings_json, 1, cfg.get(), msg, sizeof msg);
  if (rc != TROV_OK) return finish(rc, res.get(), msg, nullptr, c.out, c.cap);
  const KeyScope key(cfg->apikey != nullptr ? cfg->apikey : "");
  Entry entry;
  lvpm_sess s{};
  if (c.io == nullptr) {
    lvpm_msgf(msg, sizeof msg, "%s", kNoTransport);
    rc = TROV_E_NETWORK;
  } else if (c.op == Op::stream_url) {
    rc = lvpm_entry_link(c.arg, OutPtr(entry.link), OutPtr(entry.item_id), msg,
                         sizeof msg);
  }
  if (rc == TROV_OK) rc = lvpm_sess_open(&s, c.io, cfg.get(), msg, sizeof msg);
  if (rc == TROV_OK) {
    rc = step(c, &s, entry, res.get(), msg);
    lvpm_sess_close(&s);
  }
  return finish(rc, res.get(), msg, &key, c.out, c.cap);
}

// run() with exceptions kept inside. A run that threw has already released
// its working state through its guards; its outcome is delivered here
// without the key, which the fixed messages cannot hold.
int guarded_run(const Call &c) noexcept {
  constexpr int kThrewOom = INT_MIN;
  bool done = false;
  const int rc = lvpm_guarded(kThrewOom, [&] {
    const int r = run(c);
    done = true;
    return r;
  });
  if (done) return rc;
  char msg[kMsgSize] = {};
  if (rc == kThrewOom)
    (void)lvpm_oom(msg, sizeof msg);
  else
    lvpm_msgf(msg, sizeof msg, "internal error");
  return finish(TROV_E_PROTOCOL, nullptr, msg, nullptr, c.out, c.cap);
}

int h_validate(const quarnel_io *io, const char *settings_json, char *out,
               int cap) {
  return guarded_run({Op::validate, io, settings_json, nullptr, out, cap});
}

int h_list(const quarnel_io *io, const char *settings_json,
           const char *folder_id, char *out, int cap) {
  return guarded_run({Op::list, io, settings_json, folder_id, out, cap});
}

int h_stream_url(const quarnel_io *io, const char *settings_json,
                 const char *entry_json, char *out, int cap) {
  return guarded_run({Op::stream_url, io, settings_json, entry_json, out, cap});
}

int h_download(const quarnel_io *io, const char *settings_json,
               const char *config_json, char *out, int cap) {
  return guarded_run({Op::download, io, settings_json, config_json, out, cap});
}

const trov_handler lvpm_handler = {
    kRuntimeType.data(), kCaps, h_validate, h_list, h_stream_url, h_download,
};

}  // namespace

extern "C" {

const trov_handler *trov_get(void) { return &lvpm_handler; }

int lvpm_allow_writes(int enable) {
  s_writes.store(enable != 0 ? 1 : 0);
  return TROV_OK;
}

}  // extern "C"
