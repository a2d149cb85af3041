// lvpm_handler.cpp: the handler record the host obtains with trov_get, its
// four operations, the write gate, and delivery of every outcome into the
// caller's buffer and the calling thread's slots.
#include <algorithm>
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

// Runs one operation body with exceptions kept inside. A body that threw
// has already released its working state through its guards; its outcome is
// delivered here without the key, which the fixed messages cannot hold.
template <typename F>
int guard(char *out, int cap, F &&body) noexcept {
  constexpr int kThrewOom = INT_MIN;
  bool done = false;
  const int rc = lvpm_guarded(kThrewOom, [&]() -> int {
    const int r = body();
    done = true;
    return r;
  });
  if (done) return rc;
  char msg[kMsgSize] = {};
  if (rc == kThrewOom)
    (void)lvpm_oom(msg, sizeof msg);
  else
    lvpm_msgf(msg, sizeof msg, "internal error");
  return finish(TROV_E_PROTOCOL, nullptr, msg, nullptr, out, cap);
}

// The skeleton shared by the four operations: settings, transport check,
// the operation's own step (which opens the session where it needs one),
// delivery. op(io, cfg, res, msg) returns the operation's code.
template <typename Op>
int run(const quarnel_io *io, const char *settings_json, char *out, int cap,
        Op &&op) {
  return guard(out, cap, [&]() -> int {
    char msg[kMsgSize] = {};
    BufOwner res;
    CfgOwner cfg;
    int rc = lvpm_cfg_parse(settings_json, 1, cfg.get(), msg, sizeof msg);
    if (rc != TROV_OK) return finish(rc, res.get(), msg, nullptr, out, cap);
    const KeyScope key(cfg->apikey != nullptr ? cfg->apikey : "");
    if (io == nullptr) {
      lvpm_msgf(msg, sizeof msg, "%s", kNoTransport);
      rc = TROV_E_NETWORK;
    } else {
      rc = op(io, cfg.get(), res.get(), msg);
    }
    return finish(rc, res.get(), msg, &key, out, cap);
  });
}

// Opens the session, runs step(&s) and closes the session again.
template <typename Step>
int in_session(const quarnel_io *io, const lvpm_cfg *cfg, char *msg,
               Step &&step) {
  lvpm_sess s{};
  int rc = lvpm_sess_open(&s, io, cfg, msg, kMsgSize);
  if (rc == TROV_OK) {
    rc = step(&s);
    lvpm_sess_close(&s);
  }
  return rc;
}

enum class Route { root, transfers, files, folder, none };

// List paths are matched exactly and case-sensitively; a kind letter must be
// followed by an id character, so "t", "f" and "t/..." name no folder.
Route route_of(std::string_view f) {
  if (f.empty()) return Route::root;
  if (f == "transfers" || f == "/transfers") return Route::transfers;
  if (f == "files" || f == "/files") return Route::files;
  if (f.size() >= 2 && (f[0] == 't' || f[0] == 'f') && lvpm_is_id_char(f[1]))
    return Route::folder;
  return Route::none;
}

int list_step(lvpm_sess *s, const char *f, lvpm_buf *res, char *msg) {
  switch (route_of(f)) {
    case Route::root:
      return lvpm_do_list_root(res, msg, kMsgSize);
    case Route::transfers:
      return lvpm_do_list_transfers(s, res, msg, kMsgSize);
    case Route::files:
      return lvpm_do_list_files(s, res, msg, kMsgSize);
    case Route::folder:
      return lvpm_do_list_folder(s, f, res, msg, kMsgSize);
    case Route::none:
      break;
  }
  lvpm_msgf(msg, kMsgSize, "no such folder: %s", f);
  return TROV_E_NOTFOUND;
}

int h_validate(const quarnel_io *io, const char *settings_json, char *out,
               int cap) {
  return run(io, settings_json, out, cap,
             [](const quarnel_io *tio, const lvpm_cfg *cfg, lvpm_buf *res,
                char *msg) {
               return in_session(tio, cfg, msg, [&](lvpm_sess *s) {
                 return lvpm_do_validate(s, cfg->id, res, msg, kMsgSize);
               });
             });
}

int h_list(const quarnel_io *io, const char *settings_json,
           const char *folder_id, char *out, int cap) {
  const char *f = folder_id != nullptr ? folder_id : "";
  return run(io, settings_json, out, cap,
             [f](const quarnel_io *tio, const lvpm_cfg *cfg, lvpm_buf *res,
                 char *msg) {
               // The root needs no request, but it is answered inside a
               // session like every other path.
               return in_session(tio, cfg, msg, [&](lvpm_sess *s) {
                 return list_step(s, f, res, msg);
               });
             });
}

int h_stream_url(const quarnel_io *io, const char *settings_json,
                 const char *entry_json, char *out, int cap) {
  return run(io, settings_json, out, cap,
             [entry_json](const quarnel_io *tio, const lvpm_cfg *cfg,
                          lvpm_buf *res, char *msg) {
               TextPtr link;
               TextPtr item_id;
               if (int rc = lvpm_entry_link(entry_json, OutPtr(link),
                                            OutPtr(item_id), msg, kMsgSize);
                   rc != TROV_OK)
                 return rc;
               return in_session(tio, cfg, msg, [&](lvpm_sess *s) {
                 return lvpm_do_stream(s, link.get(), item_id.get(), res, msg,
                                       kMsgSize);
               });
             });
}

int h_download(const quarnel_io *io, const char *settings_json,
               const char *config_json, char *out, int cap) {
  return run(io, settings_json, out, cap,
             [config_json](const quarnel_io *tio, const lvpm_cfg *cfg,
                           lvpm_buf *res, char *msg) {
               return in_session(tio, cfg, msg, [&](lvpm_sess *s) {
                 // Read once: a gate change affects downloads that start
                 // after it, never one halfway through.
                 const int writes = s_writes.load() != 0 ? 1 : 0;
                 return lvpm_do_download(s, config_json, writes, res, msg,
                                         kMsgSize);
               });
             });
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
