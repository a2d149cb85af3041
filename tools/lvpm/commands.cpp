// commands.cpp: lvpm's commands.
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "demo.h"
#include "fetch.h"
#include "json_text.h"
#include "keys.h"
#include "quarnel-io.h"
#include "term.h"
#include "trov.h"

namespace lvpm_tool {
namespace {

// Room for the longest endpoint and the names of its query parameters
// ("folder/list?apikey=&includebreadcrumbs=true&id=").
constexpr std::size_t kQueryRoom = 64;

int report(const Outcome &o, const Context &c) {
  return fail(exit_for(o.rc), failure_text(o.rc, o.text, c.key_source));
}

// --json prints the answer as the plug-in gave it; to a terminal, with
// what would steer it written as JSON escapes, which keep the value.
bool print_raw(const Args &a, Outcome &o) {
  if (!a.json) return false;
  if (isatty(STDOUT_FILENO) != 0)
    o.text = json_for_terminal(scrub(std::move(o.text)));
  o.text += '\n';
  say(std::move(o.text));
  return true;
}

int bad_answer() {
  return fail(exit_for(TROV_E_PROTOCOL), "the plug-in's answer is not JSON");
}

std::size_t encoded_size(const std::string &s) {
  char *enc = quarnel_percent_encode(s.c_str());
  if (enc == nullptr) return s.size() * 3;
  const std::size_t n = std::strlen(enc);
  std::free(enc);
  return n;
}

int cmd_validate(const Args &a, Context &c) {
  Outcome o = c.plugin->validate(c.settings);
  if (o.rc != TROV_OK) return report(o, c);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  yyjson_val *r = yyjson_doc_get_root(d.get());
  say("API key accepted (runtime type " + printable(get_str(r, "RuntimeType")) +
      ", configuration ID " + printable(get_str(r, "ID")) + ")\nkey from " +
      printable(c.key_source) + "\n");
  return kExitOk;
}

int cmd_login(const Args &, Context &c) {
  Outcome o = c.plugin->validate(c.settings);
  if (o.rc != TROV_OK) return report(o, c);
  const std::string path = kept_key_path();
  const std::string why = keep_key(c.key, path);
  if (!why.empty()) return fail(kExitSetup, why);
  say("API key accepted and kept in " + printable(path) + "\n");
  return kExitOk;
}

int cmd_logout(const Args &, Context &) {
  const std::string path = kept_key_path();
  std::string why;
  if (drop_key(path, &why)) {
    say("API key removed from " + printable(path) + "\n");
  } else {
    if (!why.empty()) return fail(kExitSetup, why);
    say("no API key was kept" + (path.empty() ? "" : " (" + printable(path) + ")") +
        "\n");
  }
  if (!key_from_env().empty())
    say(std::string(kKeyEnv) + " is still set and gives a key\n");
  return kExitOk;
}

// raw as printable() makes it, in *scratch, unless `plain` says raw is
// plain ASCII and so shown as it is.
std::string_view shown(std::string_view raw, bool plain, std::string *scratch) {
  if (plain) return raw;
  printable_into(raw, scratch);
  return *scratch;
}

// The display width of raw made printable; plain ASCII takes a column a
// byte.
std::size_t shown_columns(std::string_view raw, bool plain, std::string *scratch) {
  return plain ? raw.size() : columns(shown(raw, false, scratch));
}

// One listing row as ls shows it: its name and id as they stand in the
// document (made printable when written), the display width of its name
// and its size as text.
struct LsRow {
  std::string_view name, id;
  std::uint32_t name_cols = 0;
  bool name_plain = false, id_plain = false;  // plain ASCII, shown as it is
  bool dir = false;
  std::uint8_t size_len = 0;
  char size[18];  // the longest: "8388608.0 TiB"
};

// The row of entry e, its members read in one walk over the object (the
// first of each name counts, as for yyjson_obj_get); *scratch is spare room.
LsRow ls_row(yyjson_val *e, std::string *scratch) {
  LsRow r;
  std::string_view name, id, path;
  long long size = -1;
  bool seen_name = false, seen_id = false, seen_path = false,
       seen_size = false, seen_folder = false;
  yyjson_obj_iter it;
  if (yyjson_obj_iter_init(e, &it)) {
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
      yyjson_val *v = yyjson_obj_iter_get_val(k);
      const std::string_view key(yyjson_get_str(k), yyjson_get_len(k));
      auto text = [v] {
        return yyjson_is_str(v) ? std::string_view(yyjson_get_str(v), yyjson_get_len(v))
                                : std::string_view();
      };
      if (key == "name" && !seen_name) {
        seen_name = true;
        name = text();
      } else if (key == "id" && !seen_id) {
        seen_id = true;
        id = text();
      } else if (key == "path" && !seen_path) {
        seen_path = true;
        path = text();
      } else if (key == "size" && !seen_size) {
        seen_size = true;
        if (yyjson_is_sint(v)) size = yyjson_get_sint(v);
        if (yyjson_is_uint(v)) size = static_cast<long long>(yyjson_get_uint(v));
      } else if (key == "folder" && !seen_folder) {
        seen_folder = true;
        r.dir = yyjson_is_true(v);
      }
    }
  }
  r.name = name;
  // Root entries carry no id; their path is what ls takes next.
  r.id = id.empty() ? path : id;
  r.name_plain = plain_ascii(name);
  r.id_plain = plain_ascii(r.id);
  r.name_cols = static_cast<std::uint32_t>(std::min<std::size_t>(
      shown_columns(name, r.name_plain, scratch), UINT32_MAX));
  const std::string sz = human_size(size);
  r.size_len = static_cast<std::uint8_t>(std::min(sz.size(), sizeof r.size));
  std::memcpy(r.size, sz.data(), r.size_len);
  return r;
}

void append_padded(std::string *t, std::string_view s, std::size_t cols,
                   std::size_t width) {
  t->append(s);
  if (cols < width) t->append(width - cols, ' ');
}

// An answer is read in place without being moved.
static_assert(kAnswerSpare >= YYJSON_PADDING_SIZE);

// "3 min", "< 1 min" or "-": the time a transfer has left.
std::string time_left(long long eta_s) {
  if (eta_s < 0) return "-";
  if (eta_s < 60) return "< 1 min";
  return std::to_string((eta_s + 59) / 60) + " min";
}

// The unfinished transfers are no files or folders: what a viewer wants of
// them is how far each is.
void ls_unfinished(yyjson_val *arr) {
  struct Shown {
    std::string status, done, left, name, id;
  };
  std::vector<Shown> rows = {{"STATUS", "DONE", "LEFT", "NAME", "TRANSFER"}};
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    const long long p = get_int(e, "progress", -1);
    const std::string name = get_str(e, "name");
    rows.push_back({printable(get_str(e, "status")),
                    p < 0 ? "-" : std::to_string(p) + " %",
                    time_left(get_int(e, "eta", -1)),
                    name.empty() ? "-" : printable(name),
                    printable(get_str(e, "transfer"))});
  }
  std::size_t w[4] = {};
  for (const Shown &r : rows) {
    w[0] = std::max(w[0], columns(r.status));
    w[1] = std::max(w[1], columns(r.done));
    w[2] = std::max(w[2], columns(r.left));
    w[3] = std::max(w[3], columns(r.name));
  }
  std::string t;
  for (const Shown &r : rows) {
    append_padded(&t, r.status, columns(r.status), w[0] + 2);
    t.append(w[1] - columns(r.done), ' ');
    t += r.done + "  ";
    t.append(w[2] - columns(r.left), ' ');
    t += r.left + "  ";
    append_padded(&t, r.name, columns(r.name), w[3] + 2);
    t += r.id + "\n";
  }
  say(std::move(t));
}

int cmd_ls(const Args &a, Context &c) {
  const std::string path = a.pos.empty() ? "" : a.pos[0];
  Outcome o = c.plugin->list(c.settings, path);
  if (o.rc != TROV_OK) return report(o, c);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json_in_place(&o.text);
  yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
  if (!yyjson_is_arr(arr)) return bad_answer();
  if (yyjson_arr_size(arr) == 0) {
    say("(empty)\n");
    return kExitOk;
  }
  if (path == TROV_PATH_UNFINISHED || path == "/" TROV_PATH_UNFINISHED) {
    ls_unfinished(arr);
    return kExitOk;
  }

  // The rows once over the document, for the columns' widths; they point
  // into it, so that no copy of the listing is held beside the table.
  std::string scratch;
  std::size_t name_w = 4, size_w = 4, id_w = 2;
  std::vector<LsRow> rows;
  rows.reserve(yyjson_arr_size(arr));
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    const LsRow &r = rows.emplace_back(ls_row(e, &scratch));
    name_w = std::max<std::size_t>(name_w, std::min<std::size_t>(r.name_cols, 72));
    size_w = std::max<std::size_t>(size_w, r.size_len);
    id_w = std::max(id_w, shown_columns(r.id, r.id_plain, &scratch));
  }
  // On a terminal each row fits its width: names give way, ids never do
  // (they are what the next command takes).
  const std::size_t width = output_width();
  const std::size_t fixed = 4 + 2 + size_w + 2 + 2 + id_w;
  const bool fit = width != 0;
  if (fit) {
    const std::size_t room = width > fixed + 8 ? width - fixed : 8;
    name_w = std::min(name_w, room);
  }
  // The table goes out a block at a time, through one buffer.
  constexpr std::size_t kBlock = 1 << 20;
  std::string t;
  t.reserve(kBlock + 4096);
  auto line = [&](std::string_view kind, std::string_view size,
                  std::string_view nm, std::size_t cols,
                  std::string_view ident) {
    append_padded(&t, kind, kind.size(), 4);
    t.append(2 + size_w - size.size(), ' ');
    t.append(size);
    t.append(2, ' ');
    std::string cut;
    if (fit && cols > name_w) {
      cut = shorten(std::string(nm), name_w);
      nm = cut;
      cols = columns(nm);
    }
    append_padded(&t, nm, cols, name_w);
    t.append(2, ' ');
    t.append(ident);
    t += '\n';
    if (t.size() >= kBlock) say_part(&t, false);
  };
  line("KIND", "SIZE", "NAME", 4, "ID");
  std::string id_scratch;
  for (const LsRow &r : rows)
    line(r.dir ? "dir" : "file", std::string_view(r.size, r.size_len),
         shown(r.name, r.name_plain, &scratch), r.name_cols,
         shown(r.id, r.id_plain, &id_scratch));
  say_part(&t, true);
  return kExitOk;
}

int cmd_stream(const Args &a, Context &c) {
  const auto entry = JsonWriter().str("locator", a.pos[0]).text();
  if (!entry) return fail(kExitUsage, "the entry ID is not valid UTF-8 text");
  Outcome o = c.plugin->stream_url(c.settings, *entry);
  // A folder has no link of its own; an id the listing of folders knows is
  // one.
  if (o.rc == TROV_E_NOTFOUND && a.pos[0].size() > 1 &&
      (a.pos[0][0] == 'f' || a.pos[0][0] == 't') &&
      c.plugin->list(c.settings, a.pos[0]).rc == TROV_OK)
    return fail(kExitUsage,
                printable(a.pos[0]) +
                    " is a folder, not a file: list it with lvpm ls " +
                    printable(a.pos[0]));
  if (o.rc != TROV_OK) return report(o, c);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  yyjson_val *r = yyjson_doc_get_root(d.get());
  const std::string name = get_str(r, "name");
  say("name  " + (name.empty() ? "-" : printable(name)) + "\nsize  " +
      human_size(get_int(r, "size", -1)) + "\nurl   " +
      printable(get_str(r, "url")) + "\n");
  return kExitOk;
}

// The download's answer as lvpm shows it. *instant tells whether it has an
// instant file; *name is the transfer's name as the service gave it.
struct Added {
  bool instant = false, held = false;
  std::string transfer, name;
  std::string id;  // the transfer's, as the service gave it; "" when held
};

Added read_added(yyjson_val *r) {
  Added d;
  d.instant = yyjson_obj_get(r, "InstantURL") != nullptr;
  yyjson_val *added = d.instant ? yyjson_obj_get(r, "Payload") : r;
  // The plug-in reports content the account already held without an id:
  // the service added nothing, and nothing is removed.
  d.id = get_str(added, "id");
  d.transfer = printable(d.id);
  d.held = d.transfer.empty();
  d.name = get_str(added, "name");
  if (d.held) d.transfer = "(already in the account)";
  if (!d.name.empty()) d.transfer += "  " + printable(d.name);
  return d;
}

// "this pack has no S02E09 (it holds S02E01 to S02E08)" for a pack the
// account holds but without the episode asked for; "" otherwise.
std::string pack_lacks(const Args &a, Context &c, const std::string &id,
                       const std::string &name) {
  if (!a.season || a.keep_instant_only) return "";
  const std::string held = pack_episodes(*c.plugin, c.settings, id, name);
  if (held.empty()) return "";
  return "this pack has no " +
         (a.episode ? episode_code(static_cast<int>(*a.season),
                                   static_cast<int>(*a.episode))
                    : "season " + std::to_string(*a.season)) +
         " (it holds " + held + ")";
}

// Checks again until the content can play or the minutes of --wait run
// out, with a progress line on a terminal.
Outcome wait_for(const Args &a, Context &c, const std::string &config,
                 const std::string &id, const std::string &name) {
  const bool shown = !a.quiet && !a.json && isatty(STDERR_FILENO) != 0;
  bool first = true;  // the answer before the first pause was just read
  Outcome o = wait_for_instant(
      *c.plugin, c.settings, config, *a.wait_minutes,
      recheck_pause_ms(a.api_root), [] { return false; },
      [&](long waited) {
        if (shown) {
          const std::string line =
              "\rlvpm: " +
              printable(scrub(fetching_line(
                  name, waited,
                  transfer_progress(*c.plugin, c.settings, id, name)))) +
              "\x1b[K";
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
        // Fetched, but without the episode: no use waiting on.
        return std::exchange(first, false) ||
               pack_lacks(a, c, id, name).empty();
      });
  if (shown) std::fputs("\r\x1b[K", stderr);
  return o;
}

int cmd_download(const Args &a, Context &c) {
  JsonWriter cfg;
  cfg.str("Link", a.pos[0])
      .boolean("FullSeason", a.full_season)
      .boolean("KeepInstantOnly", a.keep_instant_only);
  if (a.season) cfg.integer("Season", *a.season);
  if (a.episode) cfg.integer("Episode", *a.episode);
  const auto config = cfg.text();
  if (!config) return fail(kExitUsage, "the link is not valid UTF-8 text");
  if (c.demo && a.wait_minutes)
    return fail(
        kExitUsage,
        "the demo account's content never changes; --wait does not apply");
  if (c.demo && !demo_prepare_download(*c.plugin, a.pos[0]))
    return fail(kExitSetup, "the scripted transport refused the demo routes");

  c.plugin->allow_writes(true);
  Outcome o = c.plugin->download(c.settings, *config);
  c.plugin->allow_writes(false);
  if (o.rc != TROV_OK) return report(o, c);
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  Added added = read_added(yyjson_doc_get_root(d.get()));
  const std::string name = transfer_name(added.name, a.pos[0]);
  const std::string id = added.id;  // the checks answer "already added"
  std::string lacks = added.instant ? "" : pack_lacks(a, c, id, name);
  if (!added.instant && lacks.empty() && a.wait_minutes) {
    o = wait_for(a, c, *config, id, name);
    if (o.rc != TROV_OK) return report(o, c);
    d = parse_json(o.text);
    if (!d) return bad_answer();
    const std::string first = added.transfer;
    added = read_added(yyjson_doc_get_root(d.get()));
    // The checks find the transfer the first answer added.
    if (added.held) added.transfer = first;
    if (!added.instant) lacks = pack_lacks(a, c, id, name);
  }
  if (print_raw(a, o)) return kExitOk;
  yyjson_val *r = yyjson_doc_get_root(d.get());
  if (added.instant) {
    say("instant   " + printable(get_str(r, "InstantName")) + " (" +
        human_size(get_int(r, "InstantSize", -1)) + ")\nurl       " +
        printable(get_str(r, "InstantURL")) + "\ntransfer  " + added.transfer +
        "\n");
  } else if (!lacks.empty()) {
    say("transfer  " + added.transfer +
        "\nstatus    not instantly available: " + printable(lacks) + "\n");
  } else if (a.wait_minutes) {
    say("transfer  " + added.transfer +
        "\nstatus    still being fetched after " +
        std::to_string(*a.wait_minutes) +
        " min; lvpm ls unfinished shows how far it is, lvpm ls transfers "
        "shows it once it has finished\n");
  } else if (added.held) {
    say("transfer  " + added.transfer +
        "\nstatus    not instantly available; the content was already in the "
        "account, so nothing was added or removed\n");
  } else {
    say("transfer  " + added.transfer + "\nstatus    not instantly available" +
        (a.keep_instant_only ? "; the transfer was removed again"
                             : "; wait for it with --wait[=MINUTES] (lvpm "
                               "ls unfinished shows how far it is)") +
        "\n");
  }
  return kExitOk;
}

std::string quoted(const std::string &s) {
  if (s.find_first_of(" &?'\"$;|") == std::string::npos) return s;
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

int cmd_tour(const Args &, Context &c) {
  const DemoLinks &l = demo_links();
  const std::vector<std::vector<std::string>> steps = {
      {"validate"},
      {"ls"},
      {"ls", "files"},
      {"ls", kDemoNestedFolder},
      {"stream", kDemoStreamItem},
      {"download", l.season_pack, "--season", "2", "--episode", "5", "--yes"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string shown = "$ lvpm --demo";
    for (const std::string &s : steps[i]) shown += " " + quoted(s);
    say((i > 0 ? "\n" : "") + shown + "\n");
    Args sub;
    sub.demo = true;
    parse(steps[i], &sub);
    const int st = run(sub, c);
    if (st != kExitOk) return st;
  }
  return kExitOk;
}

// lvpm mount is lvpm-mount, a program of its own (it alone links libfuse),
// run in lvpm's place with the options it reads, as they were given.
int cmd_mount(const Args &a, Context &) {
#ifdef LVPM_MOUNT_RELPATH
  const std::string dir = executable_dir();
  std::vector<std::string> places;
  if (!dir.empty())
    places = paths_beside(dir, {LVPM_MOUNT_INSTALL_RELPATH, LVPM_MOUNT_RELPATH});
  std::vector<std::string> words = {"lvpm-mount"};
  words.insert(words.end(), a.for_mount.begin(), a.for_mount.end());
  words.push_back("--");
  words.push_back(a.pos[0]);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (const std::string &p : places)
    if (access(p.c_str(), X_OK) == 0) {
      std::fflush(stdout);
      execv(p.c_str(), argv.data());
      return fail(kExitSetup, "cannot run " + printable(p) + ": " +
                                  std::strerror(errno));
    }
  return fail(kExitSetup, "lvpm-mount was not found beside lvpm" +
                              (dir.empty() ? "" : " (in " + printable(dir) + ")"));
#else
  (void)a;
  return fail(kExitSetup, "this lvpm was built without the FUSE mount");
#endif
}

// What each command takes and needs; main() and the tour read it.
constexpr Command kCommands[] = {
    // name, arguments, what is missing, key, writes, argument in URL, handler
    {"validate", 0, 0, "", KeyFrom::kAccount, nullptr, false, cmd_validate},
    {"ls", 0, 1, "", KeyFrom::kAccount, nullptr, true, cmd_ls},
    {"stream", 1, 1, "an entry ID", KeyFrom::kAccount, nullptr, true, cmd_stream},
    {"download", 1, 1, "a LINK", KeyFrom::kAccount,
     "adds a transfer to your account", false, cmd_download},
    {"login", 0, 0, "", KeyFrom::kTyped, nullptr, false, cmd_login},
    {"logout", 0, 0, "", KeyFrom::kNone, nullptr, false, cmd_logout},
    {"tour", 0, 0, "", KeyFrom::kDemo, nullptr, false, cmd_tour},
    // lvpm-mount reads the key itself.
    {"mount", 1, 1, "a MOUNTPOINT", KeyFrom::kNone, nullptr, false, cmd_mount},
};

}  // namespace

const Command *find_command(std::string_view name) {
  for (const Command &c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string check_command(const Args &a, const Command *cmd) {
  if (cmd == nullptr) return "unknown command " + a.command;
  if (a.pos.size() < cmd->min_args) return a.command + " needs " + cmd->missing;
  if (a.pos.size() > cmd->max_args) return "too many arguments for " + a.command;
  if (cmd->writes == nullptr && !a.download_only.empty())
    return a.download_only.front() + " is an option of download";
  if (cmd->handler != cmd_mount && !a.mount_only.empty())
    return a.mount_only.front() + " is an option of mount";
  if (a.demo && !a.api_root.empty())
    return "--demo runs offline; --api-root does not apply";
  if (a.demo && (cmd->key == KeyFrom::kTyped || cmd->key == KeyFrom::kNone))
    return "--demo needs no key; " + a.command + " does not apply";
  return "";
}

std::string check_url_argument(const Args &a, const Command &cmd,
                               const std::string &base_url,
                               const std::string &key) {
  if (!cmd.arg_in_url || a.pos.empty()) return "";
  const std::size_t fixed = base_url.size() + kQueryRoom + encoded_size(key);
  // The plug-in refuses request URLs longer than QUARNEL_URL_MAX.
  const std::size_t room = QUARNEL_URL_MAX > fixed ? QUARNEL_URL_MAX - fixed : 0;
  if (encoded_size(a.pos[0]) <= room) return "";
  return "the ID given to " + a.command + " is too long for a request URL (" +
         std::to_string(a.pos[0].size()) + " bytes; at most about " +
         std::to_string(room) + " fit)";
}

int run(const Args &a, Context &c) {
  const Command *cmd = find_command(a.command);
  if (cmd == nullptr) return fail(kExitUsage, "unknown command " + a.command);
  return cmd->handler(a, c);
}

}  // namespace lvpm_tool
