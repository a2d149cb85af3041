// account.cpp: the listing behind the tree, and links on open.
#include "account.h"

#include <malloc.h>

#include <cstdio>
#include <vector>

#include "fetch.h"
#include "json_text.h"
#include "trov.h"
#include "web_url.h"

namespace lvpm_mount {
namespace {

using Clock = std::chrono::steady_clock;

// Links remembered at most; past it they are forgotten all at once, and
// the next opens ask the library again.
constexpr std::size_t kMaxLinks = 10000;
// A listing that failed is tried again after this, or the time to live
// when that is shorter, so that a service that is down is not asked at
// every look.
constexpr std::chrono::seconds kRetryAfterFailure{30};

// The files of the library's listing in *json, which is read in place.
std::optional<Tree> tree_of(std::string *json) {
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json_in_place(json);
  yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
  if (!yyjson_is_arr(arr)) return std::nullopt;
  std::vector<Listed> files;
  files.reserve(yyjson_arr_size(arr));
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    Listed f;
    f.path = lvpm_tool::get_view(e, "name");
    f.id = lvpm_tool::get_view(e, "id");
    f.size = lvpm_tool::get_int(e, "size", -1);
    // The listing of files holds no folders; its names are paths.
    if (f.id.empty() || lvpm_tool::get_true(e, "folder")) continue;
    files.push_back(f);
  }
  return Tree::build(files);
}

}  // namespace

Account::Account(AccountSetup s) : s_(std::move(s)) {}

std::string Account::listing_failure(const lvpm_tool::Outcome &o) const {
  return lvpm_tool::printable(s_.secrets->scrub(
      "the account could not be listed: " +
      lvpm_tool::failure_text(o.rc, o.text, s_.key_source)));
}

std::string Account::refresh() {
  // Plugin::list lets go of the library's own copy of a large listing.
  lvpm_tool::Outcome o = s_.plugin->list(s_.settings, "files");
  std::optional<Tree> t;
  if (o.rc == TROV_OK) t = tree_of(&o.text);
  o.text = o.rc == TROV_OK ? std::string() : o.text;
  std::lock_guard<std::mutex> lock(tree_mu_);
  if (!t) {
    // The next try comes after a pause, not at the next look.
    listed_at_ = Clock::now() - s_.ttl + std::min(s_.ttl, kRetryAfterFailure);
    return o.rc == TROV_OK
               ? std::string("the account could not be listed: the plug-in's "
                             "answer is not a JSON array")
               : listing_failure(o);
  }
  tree_ = std::make_shared<const Tree>(std::move(*t));
  listed_at_ = Clock::now();
  // The answer and its document were several times the tree's size; what
  // they held goes back to the system rather than waiting in the heap.
  malloc_trim(0);
  return "";
}

std::shared_ptr<const Tree> Account::tree() {
  {
    std::lock_guard<std::mutex> lock(tree_mu_);
    if (Clock::now() - listed_at_ < s_.ttl) return tree_;
  }
  std::unique_lock<std::mutex> one(refresh_mu_, std::try_to_lock);
  if (one.owns_lock()) {
    const std::string why = refresh();
    // The tree listed before stays; the mount has nowhere else to say so.
    if (!why.empty()) std::fprintf(stderr, "lvpm-mount: %s\n", why.c_str());
  }
  std::lock_guard<std::mutex> lock(tree_mu_);
  return tree_;
}

bool Account::may_fetch(const std::string &url) const {
  return lvpm_tool::is_web_url(url) && lvpm_tool::may_fetch_link(url, s_.api_host);
}

std::optional<std::string> Account::link(const std::string &id, bool fresh,
                                         std::string *why) {
  if (!fresh) {
    std::lock_guard<std::mutex> lock(links_mu_);
    const auto it = links_.find(id);
    if (it != links_.end()) return it->second;
  }
  const auto entry = lvpm_tool::JsonWriter().str("locator", id).text();
  if (!entry) {
    *why = "the entry id is not valid UTF-8 text";
    return std::nullopt;
  }
  const lvpm_tool::Outcome o = s_.plugin->stream_url(s_.settings, *entry);
  if (o.rc != TROV_OK) {
    *why = lvpm_tool::printable(s_.secrets->scrub(
        lvpm_tool::failure_text(o.rc, o.text, s_.key_source)));
    return std::nullopt;
  }
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json(o.text);
  std::string url = lvpm_tool::get_str(d ? yyjson_doc_get_root(d.get()) : nullptr, "url");
  if (!lvpm_tool::is_web_url(url)) {
    *why = "the service gave no http or https address";
    return std::nullopt;
  }
  if (!may_fetch(url)) {
    *why = "the service's link leads to a loopback, link-local or private "
           "address; not fetched";
    return std::nullopt;
  }
  if (s_.secrets->scrub(url) != url) {
    *why = "the service's link holds the API key; not fetched";
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(links_mu_);
  if (links_.size() >= kMaxLinks) links_.clear();
  links_[id] = url;
  return url;
}

}  // namespace lvpm_mount
