// account.h: the account as the mount serves it: the tree from the
// library's listing of every cloud file, listed again once its time to
// live has run out, and a file's playable link through the library, held
// to the same rules as a player's (an http(s) link, to no address of this
// machine or its networks but a local stand-in's, without the key).
// Every member may be called from any thread.
#ifndef LVPM_TOOLS_MOUNT_ACCOUNT_H
#define LVPM_TOOLS_MOUNT_ACCOUNT_H

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "plugin.h"
#include "text.h"
#include "tree.h"

namespace lvpm_mount {

// What the account needs from the program: the library loaded with a
// transport set, the settings with the key, and what messages name.
struct AccountSetup {
  lvpm_tool::Plugin *plugin = nullptr;
  std::string settings;
  std::string key_source;  // where the key came from
  std::string api_host;    // the host of --api-root, "" without it
  std::chrono::seconds ttl{300};
  const lvpm_tool::Secrets *secrets = nullptr;
};

class Account {
 public:
  explicit Account(AccountSetup s);

  // Lists the account now: "" or the reason it could not (one line,
  // without the key); the tree is kept only when it could.
  std::string refresh();

  // The tree, listed again first when its time to live has run out (by one
  // caller; the others go on with the tree they have). Never null once
  // refresh() has succeeded.
  std::shared_ptr<const Tree> tree();

  // The playable link of the file with entry id `id`; nothing with *why
  // set. fresh skips the links remembered from earlier opens.
  std::optional<std::string> link(const std::string &id, bool fresh,
                                  std::string *why);

  // Whether the mount may fetch url.
  bool may_fetch(const std::string &url) const;

 private:
  std::string listing_failure(const lvpm_tool::Outcome &o) const;

  AccountSetup s_;
  std::mutex tree_mu_;     // guards tree_ and listed_at_
  std::mutex refresh_mu_;  // one listing at a time
  std::shared_ptr<const Tree> tree_;
  std::chrono::steady_clock::time_point listed_at_;
  std::mutex links_mu_;
  std::unordered_map<std::string, std::string> links_;  // by entry id
};

}  // namespace lvpm_mount

#endif  // LVPM_TOOLS_MOUNT_ACCOUNT_H
