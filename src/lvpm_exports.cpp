// lvpm_exports.cpp: the flat exports over one process-wide transport, their
// transport selection, the utility exports, and the per-thread result slots.
#include <pthread.h>

#include "lvpm_internal.h"

namespace {

// The per-thread texts live in lvpm_util.cpp (initial-exec thread-locals
// released at thread exit); these name the two that hold a thread's outcome.
constexpr lvpm_tls_slot t_result = lvpm_tls_slot::result;
constexpr lvpm_tls_slot t_error = lvpm_tls_slot::error;

lvpm_lock_t g_io_lock = PTHREAD_MUTEX_INITIALIZER;
const quarnel_io *g_io = nullptr;  // null: the built-in default
quarnel_io g_user_io{};

// A running operation works on its own copy of the selected record, taken
// under the lock: a concurrent lvpm_set_io may overwrite g_user_io at any
// moment, and reading it unlocked mid-operation would be a data race. The
// old record's ctx must therefore stay valid until operations that started
// before the change have returned.
bool io_snapshot(quarnel_io *dst) {
  LockGuard lock(&g_io_lock);
  const quarnel_io *cur = g_io != nullptr ? g_io : lvpm_io_curl();
  if (cur == nullptr) return false;
  *dst = *cur;
  return true;
}

using flat_fn = int (*)(const quarnel_io *io, const char *settings,
                        const char *arg, char *out, int cap);

int f_validate(const quarnel_io *io, const char *settings, const char *,
               char *out, int cap) {
  return trov_get()->validate(io, settings, out, cap);
}
int f_list(const quarnel_io *io, const char *settings, const char *arg,
           char *out, int cap) {
  return trov_get()->list(io, settings, arg, out, cap);
}
int f_stream(const quarnel_io *io, const char *settings, const char *arg,
             char *out, int cap) {
  return trov_get()->stream_url(io, settings, arg, out, cap);
}
int f_download(const quarnel_io *io, const char *settings, const char *arg,
               char *out, int cap) {
  return trov_get()->download(io, settings, arg, out, cap);
}

int flat(flat_fn fn, const char *settings, const char *arg, char *out,
         int cap) {
  quarnel_io copy{};
  // Without a transport the handler itself answers "no transport".
  const quarnel_io *io = io_snapshot(&copy) ? &copy : nullptr;
  if (out != nullptr && cap > 0) return fn(io, settings, arg, out, cap);
  // Fetch mode: the handler reports a success it could not deliver as
  // TROV_E_BUFFER, but the whole answer is in the result slot.
  const int rc = fn(io, settings, arg, nullptr, 0);
  if (rc != TROV_E_BUFFER) return rc;
  const char *r = lvpm_tls_get(t_result);
  if (r == nullptr || *r == '\0') return TROV_E_BUFFER;
  lvpm_tls_set(t_error, nullptr);  // a null slot reads as ""
  return TROV_OK;
}

const char *slot_text(lvpm_tls_slot slot) {
  const char *p = lvpm_tls_get(slot);
  return p != nullptr ? p : "";
}

}  // namespace

void lvpm_publish(int rc, const char *err, const char *json) {
  // A copy that cannot be made leaves its slot null, which reads as "".
  lvpm_publish_take(rc, err, lvpm_strdup(json != nullptr ? json : ""));
}

namespace {
// The block that lvpm_publish_take last stored in this thread's result slot
// and its size. The size counts only while the slot still holds that block.
__attribute__((tls_model("initial-exec"))) constinit thread_local const char
    *t_result_block = nullptr;
__attribute__((tls_model("initial-exec"))) constinit thread_local std::size_t
    t_result_size = 0;
}  // namespace

void lvpm_publish_take(int rc, const char *err, char *json, std::size_t size) {
  lvpm_tls_set(t_error, lvpm_strdup(rc != TROV_OK && err != nullptr ? err : ""));
  lvpm_tls_set(t_result, json);
  t_result_block = json;
  t_result_size = json != nullptr ? size : 0;
}

char *lvpm_result_reclaim(std::size_t *size) {
  char *p = lvpm_tls_take(t_result);
  *size = p != nullptr && p == t_result_block ? t_result_size : 0;
  t_result_block = nullptr;
  t_result_size = 0;
  return p;
}

const quarnel_io *lvpm_io_current() {
  LockGuard lock(&g_io_lock);
  return g_io != nullptr ? g_io : lvpm_io_curl();
}

extern "C" {

const char *lvpm_result_json(void) { return slot_text(t_result); }
const char *lvpm_last_error(void) { return slot_text(t_error); }

int lvpm_validate(const char *settings_json, char *out_json, int cap) {
  return lvpm_guarded(TROV_E_PROTOCOL, [&] {
    return flat(f_validate, settings_json, nullptr, out_json, cap);
  });
}

int lvpm_list(const char *settings_json, const char *folder_id, char *out_json,
              int cap) {
  return lvpm_guarded(TROV_E_PROTOCOL, [&] {
    return flat(f_list, settings_json, folder_id, out_json, cap);
  });
}

int lvpm_stream_url(const char *settings_json, const char *entry_json,
                    char *out_json, int cap) {
  return lvpm_guarded(TROV_E_PROTOCOL, [&] {
    return flat(f_stream, settings_json, entry_json, out_json, cap);
  });
}

int lvpm_download(const char *settings_json, const char *config_json,
                  char *out_json, int cap) {
  return lvpm_guarded(TROV_E_PROTOCOL, [&] {
    return flat(f_download, settings_json, config_json, out_json, cap);
  });
}

int lvpm_set_io(const quarnel_io *io) {
  if (io != nullptr && (io->http_get == nullptr || io->http_post == nullptr))
    return TROV_E_CONFIG;
  LockGuard lock(&g_io_lock);
  if (io == nullptr) {
    g_io = nullptr;
  } else {
    g_user_io = *io;
    g_io = &g_user_io;
  }
  return TROV_OK;
}

int lvpm_use_curl(void) {
  if (lvpm_io_curl() == nullptr) return TROV_E_NOTSUPPORTED;
  LockGuard lock(&g_io_lock);
  g_io = nullptr;
  return TROV_OK;
}

int lvpm_use_fake(void) {
  LockGuard lock(&g_io_lock);
  g_io = lvpm_io_fake();
  return TROV_OK;
}

const char *lvpm_version(void) { return kVersion.data(); }
const char *lvpm_runtime_type(void) { return trov_get()->runtime_type; }
int lvpm_caps(void) { return static_cast<int>(trov_get()->caps); }
const char *lvpm_base_url(void) { return kBaseUrl; }

int lvpm_parse_season_episode(const char *filename, int *out_season,
                              int *out_episode) {
  int season = 0;
  int episode = 0;
  if (lvpm_season_episode(filename, &season, &episode) == 0) return 0;
  if (out_season != nullptr) *out_season = season;
  if (out_episode != nullptr) *out_episode = episode;
  return 1;
}

int lvpm_is_torrent_file(const char *bytes, size_t n) {
  return lvpm_sniff_torrent(reinterpret_cast<const unsigned char *>(bytes), n);
}

int lvpm_is_magnet_link(const char *link) { return lvpm_link_is_magnet(link); }

const char *lvpm_redact(const char *url) {
  char *buf = lvpm_tls_get(lvpm_tls_slot::redact);
  if (buf == nullptr) {
    buf = static_cast<char *>(std::malloc(kRedactSize));
    if (buf == nullptr) return "";
    buf[0] = '\0';
    lvpm_tls_set(lvpm_tls_slot::redact, buf);
  }
  lvpm_redact_into(url, buf, kRedactSize);
  return buf;
}

}  // extern "C"
