// tree.h: the account as a tree of folders and files, built from the
// library's flat listing of every cloud file, whose names are paths the
// service gave ("Show/Season 1/E01.mkv").
//
// The service's names are hostile input. Each path becomes a place inside
// the mount under a visible, stable and distinct name, by these rules:
//   - a path is split at '/'; empty segments (a leading '/', "a//b", a
//     trailing '/') are left out, and a path with no segment left names a
//     file "unnamed" in the top folder;
//   - "." and ".." are written with full-width full stops ("．", "．．");
//   - each control character becomes its visible picture (U+2400 to
//     U+2421: a line feed shows as "␊"), and each byte outside well-formed
//     UTF-8 and each character that hides or reorders text (bidirectional
//     marks, zero-width characters) becomes U+FFFD "�";
//   - a name over 255 bytes is cut at a character's end and given "~" and
//     eight hex digits of a hash of the whole name before its extension;
//   - where two items of a folder end up with the same name, a folder keeps
//     it over a file, and of files the one with the smallest id; the others
//     get " [ID]" before their extension, and should that name be taken
//     too, " (2)", " (3)" and so on.
// The same listing always gives the same tree, in whatever order it lists
// its files.
#ifndef LVPM_TOOLS_MOUNT_TREE_H
#define LVPM_TOOLS_MOUNT_TREE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvpm_mount {

// The longest name a file system here takes, in bytes.
inline constexpr std::size_t kMaxName = 255;

// One file of the listing, as the library wrote it.
struct Listed {
  std::string_view path;  // the service's path
  std::string_view id;    // the entry's id ("f" and the service's id)
  std::int64_t size = -1; // -1: unknown
};

// A service name's segment as the mount shows it (all rules above but the
// one about equal names); "" stays "".
std::string mount_name(std::string_view segment);

// name with " [tag]" (tag made a mount name, '/' included) before its
// extension, within kMaxName bytes.
std::string with_tag(std::string_view name, std::string_view tag);

class Tree {
 public:
  using Index = std::uint32_t;
  struct Node {
    std::string name;   // as the mount shows it
    std::string id;     // a file's entry id; "" for a folder
    std::int64_t size = 0;
    Index parent = 0;
    bool dir = false;
    std::vector<Index> children;  // a folder's, sorted by name
  };

  // The tree of the listing's files; names changed by the rules above are
  // counted in renamed().
  static Tree build(const std::vector<Listed> &files);

  // The node at a mount path ("/", "/Show/E01.mkv"); nothing when there is
  // none.
  std::optional<Index> find(std::string_view path) const;
  // The child of folder at named name, if any.
  std::optional<Index> child(Index folder, std::string_view name) const;
  const Node &node(Index i) const { return nodes_[i]; }
  static constexpr Index kRoot = 0;

  std::size_t size() const { return nodes_.size(); }
  std::size_t files() const { return files_; }
  std::int64_t bytes() const { return bytes_; }
  std::size_t renamed() const { return renamed_; }

 private:
  std::vector<Node> nodes_;
  std::size_t files_ = 0;
  std::int64_t bytes_ = 0;
  std::size_t renamed_ = 0;
};

}  // namespace lvpm_mount

#endif  // LVPM_TOOLS_MOUNT_TREE_H
