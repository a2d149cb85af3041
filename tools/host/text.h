// text.h: what every host here does to a text before a person sees it:
// characters that would steer the terminal replaced, and the key starred.
#ifndef LVPM_TOOLS_TEXT_H
#define LVPM_TOOLS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lvpm_tool {

// The length of the well-formed UTF-8 sequence at the start of s, with its
// code point in *cp; 0 when s does not start with one.
std::size_t utf8_at(std::string_view s, unsigned *cp);

// c as a lower-case ASCII letter when it is an upper-case one.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Whether a and b are the same text with ASCII letters in either case, and
// whether s begins with pre so.
bool iequal(std::string_view a, std::string_view b);
bool iprefix(std::string_view s, std::string_view pre);

// Code points that would steer the terminal or hide in a text, so that a
// name shows as something else: the C0 and C1 controls, DEL, the
// bidirectional marks, embeddings, overrides and isolates, the line and
// paragraph separators, Unicode's invisible format characters (class Cf:
// zero-width spaces and joiners, word joiners, the byte-order mark, soft
// hyphens and the like) and the tag characters.
bool steers_terminal(unsigned cp);

// s with each character that steers the terminal and each byte outside
// well-formed UTF-8 replaced by `with`.
std::string printable(std::string_view s, char with = '?');
// Whether s is all printable ASCII (0x20 to 0x7E), which printable()
// leaves as it is and which takes one column a byte.
bool plain_ascii(std::string_view s);
// The same into *out, whose room is kept from one call to the next.
void printable_into(std::string_view s, std::string *out, char with = '?');

// JSON text for a terminal: each character that steers the terminal
// written as a \uXXXX escape (a pair of them above U+FFFF), so a JSON
// string keeps its value; a byte outside well-formed UTF-8 becomes \ufffd.
std::string json_for_terminal(std::string_view json);

// Texts that never reach the output as they are: scrub() shows them as
// stars, in any letter case, also percent-encoded, and also where a line
// break, a control, an escape sequence or an invisible character splits
// them (or the '?' or space a filter put in its place). Texts under 4 bytes
// are not kept.
class Secrets {
 public:
  void add(const std::string &s);
  // Also stars any run of 8 or more consecutive bytes of a kept text, and
  // the text with every byte percent-encoded or in base64.
  std::string scrub(std::string s) const;
  // The most bytes one place that scrub() stars can take in a text (a
  // kept text with noise between its bytes), 0 when none is kept.
  std::size_t longest_span() const;

 private:
  // The bytes a text holds, letters folded to lower case.
  struct Bytes {
    std::uint64_t bits[4] = {};
    void add(std::string_view s);
    bool holds(const Bytes &b) const;
  };

  std::string scrub_whole(std::string s) const;
  void star_runs(std::string *s) const;
  void need(std::string_view s);

  std::vector<std::string> list_;
  std::vector<std::string> runs_;  // the texts as added, longer than a run
  unsigned char in_runs_[256] = {};  // their bytes, in either letter case
  std::vector<std::uint64_t> windows_;  // their runs' first kRun bytes, sorted
  // The bytes each thing scrub() stars is made of: a text holding none of
  // these sets whole cannot hold a secret, and is passed over without a
  // search (nearly every title of a listing).
  std::vector<Bytes> needs_;
};

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_TEXT_H
