// pz_vlc.cpp: a VLC 3 access module that plays and browses the account
// through the library. A file's address becomes a redirect to its web link
// (VLC's own HTTP access plays it); a folder's becomes a directory listing
// whose entries carry a mark only this module can set, so that later opens
// know they come from a listing of ours.
#define MODULE_NAME pz
#define MODULE_STRING "pz"

#include <vlc_common.h>
#include <vlc_plugin.h>
#include <vlc_access.h>
#include <vlc_dialog.h>
#include <vlc_input.h>
#include <vlc_input_item.h>
#include <vlc_interrupt.h>
#include <vlc_playlist.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "library_places.h"
#include "nesting.h"
#include "one_copy.h"
#include "option_table.h"
#include "plugin.h"
#include "pz_core.h"
#include "pz_resolve.h"
#include "vlc_marks.h"
#include "vlc_rules.h"

#ifndef N_
#define N_(text) text  // the texts are not translated
#endif

namespace {

constexpr const char *kMark = "pz-origin";  // the input item's opaque
// What a file we hand to VLC carries: a trusted option, which VLC's
// playlist parsers copy to the entries of a playlist the file turns out to
// be, and an opaque, which they do not copy.
constexpr const char *kServed = "pz-served";
constexpr const char *kServedSelf = "pz-served-self";
constexpr const char *kTitle = "Premiumize";
using pz::Mark;
using pz::Marks;
using pz::Place;

Marks &marks() {
  // Never destroyed: the marks outlive every user of the module.
  static Marks *m = new Marks();
  return *m;
}

// Any function of the module: the library lies relative to its file.
void anchor() {}

std::string inherit_string(stream_t *s, const char *name) {
  char *v = var_InheritString(s, name);
  std::string out = v != nullptr ? v : "";
  std::free(v);
  return out;
}

// VLC's name for an option of the table: "pz-timeout". The names live as
// long as the module, which VLC's configuration keeps pointing at.
const char *vlc_name(const lvpm_tool::OptionRow &opt) {
  static std::deque<std::string> names;
  const std::string name = "pz-" + std::string(opt.name);
  for (const std::string &n : names)
    if (n == name) return n.c_str();
  return names.emplace_back(name).c_str();
}

// The options, read the way the table's rows say and stored the way every
// player stores them. VLC holds each option to its range already, and
// cannot tell an option left at its default from one given as 0: a season
// or an episode of 0 counts as not given.
std::string read_options(stream_t *s, pz::Options *o) {
  using lvpm_tool::OptionType;
  for (const lvpm_tool::OptionRow &opt : lvpm_tool::kOptionTable) {
    if (!lvpm_tool::read_by(opt, lvpm_tool::kHostVlc)) continue;
    const char *name = vlc_name(opt);
    std::string value;
    switch (opt.type) {
      case OptionType::kFlag:
        value = var_InheritBool(s, name) ? "yes" : "no";
        break;
      case OptionType::kText:
      case OptionType::kPath: value = inherit_string(s, name); break;
      case OptionType::kSeconds:
        value = std::to_string(var_InheritFloat(s, name));
        break;
      case OptionType::kWhole: {
        const int64_t n = var_InheritInteger(s, name);
        if (n == 0 && (opt.name == "season" || opt.name == "episode"))
          continue;
        value = std::to_string(n);
        break;
      }
    }
    if (std::string why = pz::apply_option(opt, std::string("--") + name,
                                           value, o);
        !why.empty())
      return why;
  }
  return pz::pairing_refusal(*o, "--pz-", " ");
}

// The viewer hears of a failure twice: in a dialog (where VLC has a way to
// show one) and in VLC's log. Opens made only to read an item's details
// stay quiet.
void tell(stream_t *s, const std::string &text) {
  const std::string line = pz::one_line(text);
  msg_Err(s, "%s", line.c_str());  // VLC writes "pz stream error:" before it
  if (!s->b_preparsing)
    vlc_dialog_display_error(s, kTitle, "%s", line.c_str());
}

// Stopping the input or quitting VLC interrupts the thread that opens us;
// this hears it and ends the request in progress. VLC calls it, from
// another thread, only between registering and unregistering it.
struct Interruption {
  std::atomic<bool> cancel{false};
  pz::Resolver *resolver = nullptr;  // set before it is registered
  static void on_interrupt(void *p) {
    auto *self = static_cast<Interruption *>(p);
    self->cancel.store(true);
    if (self->resolver != nullptr) self->resolver->interrupt();
  }
};

class Registration {
 public:
  explicit Registration(Interruption *i) {
    vlc_interrupt_register(&Interruption::on_interrupt, i);
  }
  ~Registration() { vlc_interrupt_unregister(); }
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;
};

// What a resolve is waiting for ("Premiumize is fetching NAME… 2 min"), as
// a progress dialog where VLC can show one, and in its log.
class Progress {
 public:
  explicit Progress(stream_t *s) : s_(s) {}
  ~Progress() { show(""); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void show(const std::string &text) {
    if (text == shown_) return;
    shown_ = text;
    if (text.empty()) {
      if (id_ != nullptr) vlc_dialog_release(s_, id_);
      id_ = nullptr;
      return;
    }
    const std::string line = pz::one_line(text);
    msg_Info(s_, "%s", line.c_str());
    if (s_->b_preparsing) return;
    if (id_ == nullptr)
      id_ = vlc_dialog_display_progress(s_, true, 0.0f, nullptr, kTitle, "%s",
                                        line.c_str());
    else
      vlc_dialog_update_progress_text(s_, id_, 0.0f, "%s", line.c_str());
  }

 private:
  stream_t *s_;
  vlc_dialog_id *id_ = nullptr;
  std::string shown_;
};

// What an open of a folder keeps until VLC reads the listing.
struct Listing {
  std::vector<pz::Entry> entries;
  std::vector<std::string> chain;  // the folders open, this one last
};

// An input item of ours until VLC's node holds it.
struct ItemRelease {
  void operator()(input_item_t *item) const { input_item_Release(item); }
};
using ItemRef = std::unique_ptr<input_item_t, ItemRelease>;

// The marks of a listing's entries, made on a thread of their own while
// VLC's items are made on the caller's (the marks took as long as the
// items, 0.06 s at 100,000 entries). marked says how many are made: the
// entries before it are no longer read here.
void mark_all(std::stop_token stop, const Listing &l, std::vector<void *> *made,
              std::atomic<std::size_t> *marked, std::atomic<bool> *failed) {
  try {
    for (std::size_t i = 0; i < l.entries.size() && !stop.stop_requested();
         ++i) {
      (*made)[i] = marks().make(l.entries[i], l.chain);
      marked->store(i + 1, std::memory_order_release);
    }
  } catch (...) {  // a mark is made with memory that may run out
    failed->store(true);
  }
}

int read_dir(stream_t *s, input_item_node_t *node) {
  auto *l = static_cast<Listing *>(s->p_sys);
  std::vector<pz::Entry> &entries = l->entries;
  std::vector<void *> made(entries.size(), nullptr);
  std::atomic<std::size_t> marked{0};
  std::atomic<bool> failed{false};
  std::vector<ItemRef> items;
  items.reserve(entries.size());
  {
    std::jthread marker;  // stopped and joined on a way out before the end
    try {
      marker = std::jthread(mark_all, std::cref(*l), &made, &marked, &failed);
    } catch (const std::system_error &) {  // no thread to spare
      mark_all(std::stop_token(), *l, &made, &marked, &failed);
    }
    // VLC reads a directory once. Each entry's texts go as soon as its
    // mark and its item hold them, so that the listing is not held twice
    // over while VLC takes it in (30 MB at 100,000 files).
    std::size_t gone = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const pz::Entry &e = entries[i];
      input_item_t *item = input_item_NewExt(
          e.url.c_str(), e.title.c_str(), -1,
          e.folder ? ITEM_TYPE_DIRECTORY : ITEM_TYPE_FILE, ITEM_NET);
      if (item == nullptr) return VLC_ENOMEM;
      items.emplace_back(item);
      const std::size_t done =
          std::min(i + 1, marked.load(std::memory_order_acquire));
      for (; gone < done; ++gone) entries[gone] = pz::Entry();
    }
    if (marker.joinable()) marker.join();
  }
  std::vector<pz::Entry>().swap(entries);
  if (failed.load()) return VLC_ENOMEM;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (input_item_AddOpaque(items[i].get(), kMark, made[i]) != VLC_SUCCESS)
      return VLC_ENOMEM;
    input_item_node_AppendItem(node, items[i].get());
  }
  return VLC_SUCCESS;
}

int ReadDir(stream_t *s, input_item_node_t *node) {
  try {
    return read_dir(s, node);
  } catch (...) {  // a mark is made with memory that may run out
    return VLC_ENOMEM;
  }
}

// The input item being opened, if VLC opens it for an input.
input_item_t *item_of(stream_t *s) {
  return s->p_input != nullptr ? input_GetItem(s->p_input) : nullptr;
}

// Where VLC's playlist shows the entry being opened. An entry that carries
// no mark of ours inside a node comes from a playlist VLC loaded from
// elsewhere (every entry of our own folders has its mark), or from one
// that a file of the service turned out to hold.
// VLC 3 keeps such a node only with --playlist-tree; a flat playlist
// replaces the list by its entries and keeps no trace of it, so there the
// top of the playlist holds the entries of every playlist too.
Place place_in_playlist(stream_t *s) {
  input_item_t *item = item_of(s);
  vlc_object_t *o = VLC_OBJECT(s);
  while (o != nullptr && std::strcmp(o->obj.object_type, "playlist") != 0)
    o = o->obj.parent;
  if (item == nullptr || o == nullptr) return Place::kUnknown;
  auto *pl = reinterpret_cast<playlist_t *>(o);
  playlist_Lock(pl);
  const playlist_item_t *p = playlist_ItemGetByInput(pl, item);
  const playlist_item_t *up = p != nullptr ? p->p_parent : nullptr;
  Place place = Place::kUnknown;
  if (up != nullptr)
    place = up == &pl->root || up == pl->p_playing ||
                    up == pl->p_media_library
                ? Place::kTop
                : Place::kInAList;
  playlist_Unlock(pl);
  return place;
}

// Whether the entry being opened comes from a playlist that a file we
// handed to VLC turned out to be: it carries the file's trusted option
// but not its opaque.
bool from_a_served_file(stream_t *s) {
  input_item_t *item = item_of(s);
  if (item == nullptr || var_InheritAddress(s, kServedSelf) != nullptr)
    return false;
  bool copied = false;
  vlc_mutex_lock(&item->lock);
  for (int i = 0; i < item->i_options && !copied; ++i)
    copied = (item->optflagv[i] & VLC_INPUT_OPTION_TRUSTED) != 0 &&
             std::strcmp(item->ppsz_options[i], kServed) == 0;
  vlc_mutex_unlock(&item->lock);
  return copied;
}

// Marks the item of a file we hand to VLC (see kServed).
void mark_served(input_item_t *item) {
  input_item_AddOption(item, kServed,
                       VLC_INPUT_OPTION_TRUSTED | VLC_INPUT_OPTION_UNIQUE);
  input_item_AddOpaque(item, kServedSelf, &marks());
}

// Whether this copy of the module is the one at work: with two copies
// loaded (the package's and one in a plug-in folder), each would take the
// other's listings for foreign ones. The other opens every address; VLC
// tries it when this one declines.
bool at_work(stream_t *s) {
  if (pz::first_copy("vlc")) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    msg_Warn(s, "another copy of this module is loaded already; this one "
                "steps aside");
  return false;
}

// VLC's subtitle reader names a track "Track 1" unless its file is local
// (it takes the language from a local file's name), and a slave carries no
// name of its own. The reader's one setting for a name, sub-description,
// is read from the input by every subtitle file it opens; with one file it
// names that file: its language and its file name.
void name_subtitles(stream_t *s, const std::vector<pz::Track> &subs) {
  if (subs.size() != 1 || s->p_input == nullptr) return;
  const pz::Track &t = subs.front();
  const std::string name =
      t.lang.empty() ? t.title : t.lang + " (" + t.title + ")";
  vlc_object_t *input = VLC_OBJECT(s->p_input);
  if (var_Create(input, "sub-description", VLC_VAR_STRING) == VLC_SUCCESS)
    var_SetString(input, "sub-description", name.c_str());
}

int open_access(stream_t *s) {
  const char *url = s->psz_url;
  if (url == nullptr) return VLC_EGENERIC;
  const std::optional<pz::Target> target = pz::parse_target(url);
  if (!target || !at_work(s)) return VLC_EGENERIC;

  // Where the address came from: an entry of one of our listings carries
  // its mark, and the mark names the address it was made for.
  Mark mark;
  const bool ours = [&] {
    void *p = var_InheritAddress(s, kMark);
    return p != nullptr && marks().find(p, &mark) && mark.entry.url == url;
  }();
  pz::Provenance from;
  from.ours = ours;
  from.served = !ours && from_a_served_file(s);
  from.place = place_in_playlist(s);
  from.tree = var_InheritBool(s, "playlist-tree");
  from.preparsing = s->b_preparsing;
  if (const pz::Verdict v = pz::judge(*target, url, from); !v.open) {
    if (!v.why.empty()) tell(s, v.why);
    return VLC_EGENERIC;
  }

  pz::Options o;
  if (const std::string bad = read_options(s, &o); !bad.empty()) {
    tell(s, bad);
    return VLC_EGENERIC;
  }

  // A folder of ours is known as one before anything is asked; any other
  // address is known once it lists.
  std::vector<std::string> chain;
  if (ours) chain = mark.chain;
  const std::string address = pz::address_of(*target);
  if (ours && mark.entry.folder) {
    if (const std::string why = lvpm_tool::nesting_refusal(chain, address);
        !why.empty()) {
      tell(s, why);
      return VLC_EGENERIC;
    }
  }

  Interruption interruption;
  Progress progress(s);
  pz::Resolver resolver(
      pz::library_paths(reinterpret_cast<const void *>(&anchor)),
      &interruption.cancel,
      pz::HostWords{"pz-vlc", "--pz-", "option", "--pz-allow-writes"},
      [&progress](const std::string &text) { progress.show(text); });
  resolver.remember_listings(false);  // it ends with this open
  if (ours) resolver.remember(mark.entry);
  interruption.resolver = &resolver;
  pz::Opening opening;
  {
    Registration reg(&interruption);
    if (vlc_killed()) return VLC_EGENERIC;
    opening = resolver.resolve(*target, o);
  }
  if (interruption.cancel.load() || vlc_killed()) return VLC_EGENERIC;
  if (!opening.warning.empty())
    msg_Warn(s, "%s", resolver.warning_line(opening).c_str());
  if (!opening.ok) {
    tell(s, resolver.failure_line(opening));
    return VLC_EGENERIC;
  }

  if (opening.listing) {
    if (const std::string why = lvpm_tool::nesting_refusal(chain, address);
        !why.empty()) {
      tell(s, why);
      return VLC_EGENERIC;
    }
    auto l = std::make_unique<Listing>();
    l->entries = pz::from_start(std::move(opening.entries), opening.start);
    l->chain = std::move(chain);
    l->chain.push_back(address);
    s->p_sys = l.release();
    s->pf_read = nullptr;
    s->pf_block = nullptr;
    s->pf_seek = nullptr;
    s->pf_readdir = ReadDir;
    s->pf_control = access_vaDirectoryControlHelper;
    return VLC_SUCCESS;
  }

  // A file: VLC opens the web link in our place. The old psz_url stays
  // VLC's to free; the new one becomes VLC's too.
  input_item_t *item = item_of(s);
  if (item != nullptr) {
    mark_served(item);
    if (!opening.title.empty()) {
      input_item_SetName(item, opening.title.c_str());
      input_item_SetTitle(item, opening.title.c_str());
    }
    for (const pz::Track &sub : opening.subs) {
      input_item_slave_t *slave = input_item_slave_New(
          sub.url.c_str(), SLAVE_TYPE_SPU, SLAVE_PRIORITY_USER);
      if (slave != nullptr && input_item_AddSlave(item, slave) != VLC_SUCCESS)
        input_item_slave_Delete(slave);
    }
    name_subtitles(s, opening.subs);
  }
  char *next = strdup(opening.open.c_str());
  if (next == nullptr) return VLC_ENOMEM;
  s->psz_url = next;
  return VLC_ACCESS_REDIRECT;
}

int Open(vlc_object_t *obj) {
  stream_t *s = reinterpret_cast<stream_t *>(obj);
  try {
    return open_access(s);
  } catch (const std::bad_alloc &) {
    msg_Err(s, "out of memory");
  } catch (...) {
    msg_Err(s, "unexpected failure while opening the address");
  }
  return VLC_EGENERIC;
}

void Close(vlc_object_t *obj) {
  stream_t *s = reinterpret_cast<stream_t *>(obj);
  delete static_cast<Listing *>(s->p_sys);
  s->p_sys = nullptr;
}

}  // namespace

// The smallest timeout VLC's range allows: the table's is "above 0".
constexpr double kLeastTimeout = 0.001;

vlc_module_begin()
  set_shortname("Premiumize")
  set_description(N_("Premiumize account (pz://)"))
  set_category(CAT_INPUT)
  set_subcategory(SUBCAT_INPUT_ACCESS)
  set_capability("access", 0)
  add_shortcut("pz")
  set_callbacks(Open, Close)
  // Every option of the table that the module reads, in its order.
  for (const lvpm_tool::OptionRow &opt : lvpm_tool::kOptionTable) {
    if (!lvpm_tool::read_by(opt, lvpm_tool::kHostVlc)) continue;
    const char *name = vlc_name(opt);
    const char *title = opt.title.data();  // the table's texts are literals
    const char *help = opt.help.data();
    const bool advanced = !opt.common;
    const std::string_view def = lvpm_tool::option_default(opt,
                                                           lvpm_tool::kHostVlc);
    const double number = def.empty() ? 0 : std::atof(def.data());
    switch (opt.type) {
      case lvpm_tool::OptionType::kFlag:
        add_bool(name, def == "yes", title, help, advanced)
        break;
      case lvpm_tool::OptionType::kText:
        add_string(name, nullptr, title, help, advanced)
        break;
      case lvpm_tool::OptionType::kPath:
        add_loadfile(name, nullptr, title, help, advanced)
        break;
      case lvpm_tool::OptionType::kSeconds:
        add_float_with_range(name, number, std::max(opt.lo, kLeastTimeout),
                             opt.hi, title, help, advanced)
        break;
      case lvpm_tool::OptionType::kWhole:
        add_integer_with_range(name, static_cast<int64_t>(number),
                               static_cast<int64_t>(opt.lo),
                               static_cast<int64_t>(opt.hi), title, help,
                               advanced)
        break;
    }
  }
vlc_module_end()
