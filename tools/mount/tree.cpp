// tree.cpp: the listing's paths as a tree, under the naming rules of
// tree.h.
#include "tree.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "text.h"

namespace lvpm_mount {
namespace {

constexpr std::string_view kFullStop = "\xEF\xBC\x8E";     // U+FF0E
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kUnnamed = "unnamed";
// An extension longer than this is part of the name, not a file type.
constexpr std::size_t kMaxExtension = 16;

// U+2400 + c for a C0 control c, U+2421 for DEL: the control's picture.
void append_picture(unsigned c, std::string *out) {
  const unsigned cp = c == 0x7F ? 0x2421 : 0x2400 + c;
  out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Where name's extension begins (its last '.', not the first byte, with a
// short run of letters and digits after it); name.size() for none.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 ||
      name.size() - dot > kMaxExtension)
    return name.size();
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum) return name.size();
  }
  return dot;
}

// s cut to at most n bytes, at the end of a character.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// name with piece before its extension, the rest of the name cut so that
// the whole fits kMaxName.
std::string insert_before_extension(std::string_view name,
                                    std::string_view piece) {
  const std::size_t ext = extension_at(name);
  const std::string_view tail = name.substr(ext);
  const std::size_t room = kMaxName - std::min(kMaxName, piece.size() + tail.size());
  std::string out(cut(name.substr(0, ext), room));
  out += piece;
  out += tail;
  return out;
}

// FNV-1a: a stable hash, the same on every machine and in every run.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A key for a folder's child folder.
std::string folder_key(Tree::Index parent, std::string_view name) {
  std::string k(reinterpret_cast<const char *>(&parent), sizeof parent);
  k += name;
  return k;
}

// The service's id without the listing's kind letter.
std::string_view service_id(std::string_view id) {
  return id.size() > 1 && id[0] == 'f' ? id.substr(1) : id;
}

}  // namespace

std::string mount_name(std::string_view segment) {
  if (segment == ".") return std::string(kFullStop);
  if (segment == "..") return std::string(kFullStop) + std::string(kFullStop);
  std::string out;
  out.reserve(segment.size());
  std::string_view rest = segment;
  while (!rest.empty()) {
    unsigned cp = 0;
    const std::size_t len = lvpm_tool::utf8_at(rest, &cp);
    if (len == 0) {
      out += kReplacement;
      rest.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F)
      append_picture(cp, &out);
    else if (lvpm_tool::steers_terminal(cp))
      out += kReplacement;
    else
      out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  if (out.size() <= kMaxName) return out;
  char hash[16];
  std::snprintf(hash, sizeof hash, "~%08x", fnv1a(segment));
  return insert_before_extension(out, hash);
}

std::string with_tag(std::string_view name, std::string_view tag) {
  std::string t(tag);
  std::replace(t.begin(), t.end(), '/', '_');
  return insert_before_extension(name, " [" + mount_name(t) + "]");
}

Tree Tree::build(const std::vector<Listed> &files) {
  Tree t;
  t.nodes_.reserve(files.size() + 1);
  t.nodes_.push_back(Node{"", "", 0, 0, true, {}});
  std::unordered_map<std::string, Index> folders;

  auto add = [&t](Node n) {
    const Index i = static_cast<Index>(t.nodes_.size());
    t.nodes_[n.parent].children.push_back(i);
    t.nodes_.push_back(std::move(n));
    return i;
  };

  for (const Listed &f : files) {
    Index at = kRoot;
    std::string name;
    bool changed = false;
    std::string_view rest = f.path;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      if (seg.empty()) {
        changed = true;
      } else {
        if (!name.empty()) {
          // The segment before this one was a folder.
          auto [it, fresh] = folders.try_emplace(folder_key(at, name), 0);
          if (fresh) it->second = add(Node{name, "", 0, at, true, {}});
          at = it->second;
        }
        name = mount_name(seg);
        changed = changed || name != seg;
      }
      if (last) break;
      rest.remove_prefix(slash + 1);
    }
    if (name.empty()) name = kUnnamed;
    if (changed) ++t.renamed_;
    add(Node{std::move(name), std::string(f.id), std::max<std::int64_t>(f.size, 0),
             at, false, {}});
    ++t.files_;
    t.bytes_ += std::max<std::int64_t>(f.size, 0);
  }

  // Equal names within a folder: a folder keeps the name, else the file
  // with the smallest id; the rest are told apart by their ids.
  for (Node &dir : t.nodes_) {
    if (!dir.dir || dir.children.size() < 2) continue;
    std::vector<Index> &kids = dir.children;
    auto order = [&t](Index a, Index b) {
      const Node &x = t.nodes_[a], &y = t.nodes_[b];
      if (x.name != y.name) return x.name < y.name;
      if (x.dir != y.dir) return x.dir;
      return x.id < y.id;
    };
    std::sort(kids.begin(), kids.end(), order);
    std::vector<Index> tagged;
    std::set<std::string_view> taken;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (i > 0 && t.nodes_[kids[i]].name == t.nodes_[kids[i - 1]].name)
        tagged.push_back(kids[i]);
      else
        taken.insert(t.nodes_[kids[i]].name);
    }
    if (tagged.empty()) continue;
    std::vector<std::string> fresh;
    fresh.reserve(tagged.size());  // taken points into these
    for (Index k : tagged) {
      const Node &n = t.nodes_[k];
      std::string candidate = with_tag(n.name, service_id(n.id));
      for (int number = 2; taken.count(candidate) != 0; ++number)
        candidate = insert_before_extension(
            with_tag(n.name, service_id(n.id)),
            " (" + std::to_string(number) + ")");
      fresh.push_back(std::move(candidate));
      taken.insert(fresh.back());
    }
    for (std::size_t i = 0; i < tagged.size(); ++i)
      t.nodes_[tagged[i]].name = std::move(fresh[i]);
    t.renamed_ += tagged.size();
    std::sort(kids.begin(), kids.end(), [&t](Index a, Index b) {
      return t.nodes_[a].name < t.nodes_[b].name;
    });
  }
  for (Node &dir : t.nodes_)
    if (dir.dir) dir.children.shrink_to_fit();
  return t;
}

std::optional<Tree::Index> Tree::child(Index folder,
                                       std::string_view name) const {
  const std::vector<Index> &kids = nodes_[folder].children;
  const auto it = std::lower_bound(
      kids.begin(), kids.end(), name,
      [this](Index i, std::string_view n) { return nodes_[i].name < n; });
  if (it == kids.end() || nodes_[*it].name != name) return std::nullopt;
  return *it;
}

std::optional<Tree::Index> Tree::find(std::string_view path) const {
  Index at = kRoot;
  while (!path.empty()) {
    if (path[0] == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t slash = path.find('/');
    if (!nodes_[at].dir) return std::nullopt;
    const auto next = child(at, path.substr(0, slash));
    if (!next) return std::nullopt;
    at = *next;
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash);
  }
  return at;
}

}  // namespace lvpm_mount
