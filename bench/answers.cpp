// answers.cpp: deterministic service answers shaped like the real ones: the
// members the library reads and the ones it skips, 22-character ids, release
// names with non-ASCII titles and the odd character that needs escaping.
#include "answers.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace bench {
namespace {

// splitmix64: small, fast, and the same sequence everywhere.
class Rng {
 public:
  // The seed is the whole starting state. The listing and direct answers add their row count to a
  // constant seed, so an answer of 1,000 rows is not the beginning of one of 10,000.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    // The increment is odd, so the state runs through all 2^64 values before it repeats; unsigned
    // arithmetic wraps by definition here.
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Yields 0 to n - 1, so n must not be 0. Each call uses up one draw: adding, dropping or
  // reordering a call changes everything generated after it from the same Rng.
  std::size_t below(std::size_t n) { return next() % n; }
  bool one_in(std::size_t n) { return below(n) == 0; }
  // Returns a reference into the array, so the array must outlive the use of the result.
  template <typename T, std::size_t N>
  const T &pick(const std::array<T, N> &a) {
    return a[below(N)];
  }

 private:
  std::uint64_t s_;
};

// 26 + 26 + 10 + 2 = 64 characters, so the modulo in below() favours none of them. They can stand
// in a URL unescaped, which cdn_link() relies on for ids.
constexpr std::string_view kIdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string make_id(Rng &r) {
  std::string id(22, '\0');
  for (char &c : id) c = kIdChars[r.below(kIdChars.size())];
  return id;
}

std::string hex40(Rng &r) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h(40, '\0');
  for (char &c : h) c = kHex[r.below(16)];
  return h;
}

// Titles in the mix users have: mostly ASCII, some accented, some CJK and
// Cyrillic, and a few with quotes or backslashes (transfer names come from
// torrents, which carry anything).
constexpr std::array<std::string_view, 24> kTitles = {
    "Big.Buck.Bunny",     "The.Expanse",       "Night.Shift",
    "Sintel",             "Tears.of.Steel",    "Cosmos.Laundromat",
    "Elephants.Dream",    "Spring",            "Agent.327",
    "Caminandes",         "Glass.Half",        "Hero",
    "Amélie",             "Les.Misérables",    "Straße.der.Lieder",
    "Ærøskøbing.Diaries", "東京物語",          "Привет.Мир",
    "Café.☕.Sessions",   "Pokémon.Journeys",  "Señor.Ávila",
    "Ça.Va",              "Der \"Große\" Plan", "Backslash\\Story"};

constexpr std::array<std::string_view, 4> kRes = {"720p", "1080p", "2160p",
                                                  "480p"};
constexpr std::array<std::string_view, 4> kSrc = {"WEB", "BluRay", "HDTV",
                                                  "WEB-DL"};
constexpr std::array<std::string_view, 4> kGroup = {"NTb", "FLUX", "GRP",
                                                    "SPARKS"};

// Season 2, episode 5 becomes S02E05, 2x05, "Season 2 Episode 5" or s02e05 for styles 0, 1, 2 and
// the rest. The file extension is left to the caller.
std::string episode_name(std::string_view title, int season, int episode,
                         Rng &r, int style) {
  // The longest form, style 2 with two 11-character ints, takes 38 characters and the NUL, so no
  // style is cut short.
  char mark[48];
  switch (style) {
    case 0:
      std::snprintf(mark, sizeof mark, "S%02dE%02d", season, episode);
      break;
    case 1:
      std::snprintf(mark, sizeof mark, "%dx%02d", season, episode);
      break;
    case 2:
      std::snprintf(mark, sizeof mark, "Season %d Episode %d", season,
                    episode);
      break;
    default:
      std::snprintf(mark, sizeof mark, "s%02de%02d", season, episode);
      break;
  }
  std::string s(title);
  s += '.';
  s += mark;
  s += '.';
  // The three picks stand in separate statements, which fixes their order; as operands of one +
  // expression they could be drawn in another order by another compiler.
  s += r.pick(kRes);
  s += '.';
  s += r.pick(kSrc);
  s += ".x264-";
  s += r.pick(kGroup);
  return s;
}

// One file name and its size.
struct FileName {
  // Includes the extension, and may itself hold a slash ("subs/English.srt").
  std::string name;
  std::string folder;  // release folder, may be empty (file at the root)
  long long size;
};

// The title is drawn first, then the kind out of ten: 0-5 an episode, 6-7 a film, 8 a music track,
// 9 a small extra whose own name does not mention the title.
FileName file_name(Rng &r) {
  const std::string_view title = r.pick(kTitles);
  FileName f;
  const std::size_t kind = r.below(10);
  if (kind < 6) {
    const int season = 1 + static_cast<int>(r.below(12));
    const int episode = 1 + static_cast<int>(r.below(24));
    // Seven names in eight use style 0. The eighth draws from all four styles, 0 included, so
    // about 29 in 32 end up as SxxEyy.
    const int style = r.one_in(8) ? static_cast<int>(r.below(4)) : 0;
    f.name = episode_name(title, season, episode, r, style) + ".mkv";
    char dir[32];
    std::snprintf(dir, sizeof dir, ".S%02d.", season);
    f.folder = std::string(title) + dir + std::string(r.pick(kRes)) + ".WEB";
    // Reaches 3,199,999,999, more than a signed 32-bit integer holds, so readers need 64-bit
    // sizes.
    f.size = 200'000'000 + static_cast<long long>(r.below(3'000'000'000ull));
  } else if (kind < 8) {
    char year[32];
    std::snprintf(year, sizeof year, " (%d) [", 1950 + static_cast<int>(r.below(75)));
    f.name = std::string(title) + year + std::string(r.pick(kRes)) + "].mp4";
    // Half of the films lie at the root: their empty folder makes files_answer() write a path
    // equal to the name.
    f.folder = r.one_in(2) ? std::string(title) : std::string();
    f.size = 700'000'000 + static_cast<long long>(r.below(20'000'000'000ull));
  } else if (kind < 9) {
    char track[32];
    std::snprintf(track, sizeof track, " - Track %02d.flac",
                  1 + static_cast<int>(r.below(20)));
    f.name = std::string(title) + track;
    f.folder = std::string(title) + " [FLAC]";
    f.size = 20'000'000 + static_cast<long long>(r.below(60'000'000));
  } else {
    // The last entry holds a real tab character, which Json::str() has to escape, and the one
    // before it a slash inside the name.
    constexpr std::array<std::string_view, 5> kExtra = {
        "sample.mkv", "readme.txt", "cover.jpg", "subs/English.srt",
        "tab\there.nfo"};
    f.name = std::string(r.pick(kExtra));
    f.folder = std::string(title);
    f.size = 1'000 + static_cast<long long>(r.below(10'000'000));
  }
  return f;
}

// JSON text writer for the generated answers. Names go out as raw UTF-8
// unless ascii is set, in which case they use \u escapes (with surrogate
// pairs), as some servers write them; both must decode to the same text.
class Json {
 public:
  // The reservation is an estimate that spares regrowing; the text may exceed it.
  explicit Json(std::size_t reserve) { s_.reserve(reserve); }
  Json &raw(std::string_view t) {
    s_ += t;
    return *this;
  }
  Json &num(long long v) {
    char tmp[32];
    const int n = std::snprintf(tmp, sizeof tmp, "%lld", v);
    s_.append(tmp, static_cast<std::size_t>(n));
    return *this;
  }
  // Takes a view, so a NUL inside t is escaped like other control characters and does not end the
  // text.
  Json &str(std::string_view t, bool ascii = false) {
    s_ += '"';
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"' || c == '\\') {
        s_ += '\\';
        s_ += static_cast<char>(c);
      } else if (c < 0x20) {
        u_escape(c);
      } else if (c >= 0x80 && ascii) {
        // The loop's own ++i accounts for one byte of the sequence: for a two-byte character
        // utf8_escape() returns 2 and i moves by 1 here.
        i += utf8_escape(t.substr(i)) - 1;
      } else {
        s_ += static_cast<char>(c);
      }
    }
    s_ += '"';
    return *this;
  }
  // "key": string
  Json &kv(std::string_view k, std::string_view v, bool ascii = false) {
    return key(k).str(v, ascii);
  }
  Json &key(std::string_view k) {
    // The comma is decided from the last byte written: none right after an opening brace or
    // bracket. A string value that ends in '{' causes no confusion, because its closing quote
    // comes last. Commas between array elements are not handled here; the callers write ",{"
    // themselves.
    if (!s_.empty() && s_.back() != '{' && s_.back() != '[') s_ += ',';
    return str(k).raw(":");
  }
  // Moves the text out, so this has to be the last call on the writer.
  std::string take() { return std::move(s_); }

 private:
  void u_escape(unsigned v) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "\\u%04x", v);
    s_ += tmp;
  }
  // Writes one UTF-8 sequence from the start of t as \u escapes; returns the
  // bytes it used.
  std::size_t utf8_escape(std::string_view t) {
    // Expects t to start at a lead byte and to hold the whole sequence; neither is checked.
    const auto b0 = static_cast<unsigned char>(t[0]);
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte, and each later byte adds six. E6 9D B1
    // gives 6, then 0x19D, then 0x6771.
    unsigned cp = b0 & (len == 4 ? 0x07u : len == 3 ? 0x0Fu : 0x1Fu);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(t[k]) & 0x3Fu);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u_escape(0xD800 + (cp >> 10));
      u_escape(0xDC00 + (cp & 0x3FF));
    } else {
      u_escape(cp);
    }
    return len;
  }

  std::string s_;
};

// The cast matters where char is signed: bytes from 0x80 up would compare as negative there.
bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Percent-encoding as a CDN writes link paths: only unreserved bytes stay.
std::string pct(std::string_view name) {
  std::string l;
  // The unsigned loop variable keeps %02X at two digits; a negative char would print as eight and
  // not fit into tmp.
  for (unsigned char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_') {
      l += static_cast<char>(c);
    } else {
      char tmp[4];
      std::snprintf(tmp, sizeof tmp, "%%%02X", c);
      l += tmp;
    }
  }
  return l;
}

// Only name is encoded; dir and id must already be fit for a URL. A slash in name becomes %2F, so
// the name stays one path segment.
std::string cdn_link(std::string_view dir, const std::string &id,
                     std::string_view name) {
  std::string l = "https://cdn.example/";
  l += dir;
  l += '/';
  l += id;
  l += '/';
  return l + pct(name);
}

std::string files_answer(std::size_t n) {
  Rng r(0xF11E5ull + n);
  Json j(n * 230 + 64);
  j.raw("{").kv("status", "success").key("files").raw("[");
  for (std::size_t i = 0; i < n; ++i) {
    const FileName f = file_name(r);
    // The && skips the draw for pure ASCII names. Only the name is tested, so an ASCII name in an
    // accented folder has its path written as raw UTF-8.
    const bool ascii = has_non_ascii(f.name) && r.one_in(4);
    const std::string path = f.folder.empty() ? f.name : f.folder + "/" + f.name;
    j.raw(i == 0 ? "{" : ",{").kv("id", make_id(r)).kv("name", f.name, ascii);
    // 2^27 seconds is a little over four years, so the times run from 1,600,000,000 to
    // 1,734,217,727.
    j.key("created_at").num(1'600'000'000 + static_cast<long long>(r.below(1u << 27)));
    j.key("size").num(f.size);
    j.kv("mime_type", f.name.ends_with(".mkv") ? "video/x-matroska"
                      : f.name.ends_with(".mp4") ? "video/mp4"
                                                 : "application/octet-stream");
    j.kv("virus_scan", "ok");
    // A few old items come without a path; the listing then shows the name.
    if (!r.one_in(50)) j.kv("path", path, ascii);
    j.raw("}");
  }
  j.raw("]}");
  return j.take();
}

std::string folder_answer(std::size_t n) {
  Rng r(0xF01DE5ull + n);
  Json j(n * 330 + 512);
  j.raw("{").kv("status", "success").kv("name", "Big.Buck.Bunny.S02.1080p.WEB");
  // Both ids are drawn in one chain. Since C++17 the left call is complete before the arguments of
  // the right one are evaluated, so the order of draws is fixed.
  j.kv("parent_id", make_id(r)).kv("folder_id", make_id(r));
  j.key("breadcrumbs").raw("[{").kv("id", make_id(r)).kv("name", "root");
  j.key("parent_id").raw("null}]");
  j.key("content").raw("[");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = make_id(r);
    const long long created = 1'600'000'000 + static_cast<long long>(r.below(1u << 27));
    j.raw(i == 0 ? "{" : ",{").kv("id", id);
    // About one row in ten is a folder. It has no size and no link, so a reader must cope with
    // both being absent; the row is closed here and the file members are skipped.
    if (r.one_in(10)) {
      j.kv("name", std::string(r.pick(kTitles)) + " Extras").kv("type", "folder");
      j.key("created_at").num(created).raw("}");
      continue;
    }
    // Only the name and size are used; the release folder is dropped, since these rows already lie
    // inside a folder.
    const FileName f = file_name(r);
    const bool ascii = has_non_ascii(f.name) && r.one_in(4);
    j.kv("name", f.name, ascii).kv("type", "file");
    j.key("created_at").num(created).key("size").num(f.size);
    j.kv("mime_type", "video/x-matroska");
    j.kv("link", cdn_link("dl", id, f.name));
    if (r.one_in(3)) {
      j.kv("stream_link", cdn_link("tr", id, f.name + ".mp4"));
      j.kv("transcode_status", "finished");
    } else {
      // An explicit null, not a missing member: readers must check the type as well as the
      // presence.
      j.key("stream_link").raw("null").kv("transcode_status", "not_applicable");
    }
    j.kv("virus_scan", "ok").raw("}");
  }
  j.raw("]}");
  return j.take();
}

std::string transfers_answer(std::size_t n) {
  Rng r(0x7A5F3Full + n);
  Json j(n * 300 + 64);
  j.raw("{").kv("status", "success").key("transfers").raw("[");
  for (std::size_t i = 0; i < n; ++i) {
    const FileName f = file_name(r);
    const std::string name = f.folder.empty() ? f.name : f.folder;
    // One transfer in ten is still running. Its folder_id is null, which is what makes
    // transfer_row() in the floor leave it out.
    const bool done = !r.one_in(10);
    j.raw(i == 0 ? "{" : ",{").kv("id", make_id(r)).kv("name", name);
    j.kv("message", done ? "" : "Downloading at 4.1 MB/s. ETA is 3 minutes");
    j.kv("status", done ? "finished" : "running");
    // Written raw because num() takes integers only: finished rows carry an integer, running ones
    // a real.
    j.key("progress").raw(done ? "1" : "0.37");
    j.kv("src", "magnet:?xt=urn:btih:" + hex40(r) + "&dn=" + pct(name));
    if (done) {
      j.kv("folder_id", make_id(r));
    } else {
      j.key("folder_id").raw("null");
    }
    j.key("file_id").raw("null}");
  }
  j.raw("]}");
  return j.take();
}

// Cuts at the last slash or backslash; a path with neither comes back whole.
std::string basename_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// The records are static, so the reference stays valid for the whole run. A value other than files
// or folder gets the transfers record.
const KindInfo &info(Kind k) {
  static constexpr KindInfo kFiles = {"files", "files", "item/listall", "files"};
  // The path is the letter f followed by the folder id, the same prefix the floor puts before the
  // ids of its folder rows.
  static constexpr KindInfo kFolder = {"folder", "fW3mnGcM3IyzGEq0Jr-TMfg",
                                       "folder/list", "content"};
  static constexpr KindInfo kTransfers = {"transfers", "transfers",
                                          "transfer/list", "transfers"};
  return k == Kind::files ? kFiles : k == Kind::folder ? kFolder : kTransfers;
}

std::string listing_answer(Kind k, std::size_t n) {
  switch (k) {
    case Kind::files:
      return files_answer(n);
    case Kind::folder:
      return folder_answer(n);
    case Kind::transfers:
      return transfers_answer(n);
  }
  return {};
}

// Needs at least one row: the season, episode and name fields are filled only inside the loop.
DirectAnswer directdl_answer(std::size_t rows) {
  Rng r(0xD1EC7ull + rows);
  DirectAnswer d;
  Json j(rows * 260 + 256);
  j.raw("{").kv("status", "success");
  j.kv("location", "https://cdn.example/dl/pack/Big.Buck.Bunny.S01E01.mkv");
  j.kv("filename", "Big.Buck.Bunny.S01E01.mkv").key("filesize").num(1503238553);
  j.key("content").raw("[");
  // For 4,097 rows this is row 1,365. It is below rows whenever there is a row, so the largest
  // file exists even in an answer of one.
  const std::size_t largest = rows / 3;
  for (std::size_t i = 0; i < rows; ++i) {
    // Episodes run 1..99 per season, the range a short number can hold.
    const int season = 1 + static_cast<int>(i / 99);
    // With 4,097 rows the last index is 4,096 = 41 * 99 + 37, which gives season 42, episode 38.
    const int episode = 1 + static_cast<int>(i % 99);
    const std::string name =
        episode_name("Big.Buck.Bunny", season, episode, r, 0) + ".mkv";
    const std::string path = "Big.Buck.Bunny.Complete.1080p.WEB/" + name;
    // The other rows stay below 1,200,000,000 bytes, so the largest is unique. That row takes no
    // size draw.
    const long long size =
        i == largest ? 9'000'000'000 : 200'000'000 + static_cast<long long>(r.below(1'000'000'000));
    j.raw(i == 0 ? "{" : ",{").kv("path", path).key("size").num(size);
    j.kv("link", cdn_link("dl", make_id(r), name));
    j.key("stream_link").raw("null").kv("transcode_status", "not_applicable");
    j.raw("}");
    if (i == largest) d.largest_name = name;
    if (i + 1 == rows) {
      d.last_season = season;
      d.last_episode = episode;
      d.last_name = basename_of(path);
    }
  }
  j.raw("]}");
  d.body = j.take();
  return d;
}

std::string create_answer() {
  return R"({"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o","name":"Big.Buck.Bunny.Complete.1080p.WEB","type":"torrent"})";
}

std::string details_answer() {
  return R"({"status":"success","id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","type":"file","size":276134947,"created_at":1700000000,"folder_id":"W3mnGcM3IyzGEq0Jr-TMfg","mime_type":"video/mp4","link":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4","stream_link":"https://cdn.example/tr/Big%20Buck%20Bunny.mp4","transcode_status":"good_as_is","virus_scan":"ok","resx":"1920","resy":"1080","duration":"596.5"})";
}

// space_used is a whole number written with a decimal point, so a JSON reader sees a real and not
// an integer.
std::string account_answer() {
  return R"({"status":"success","customer_id":"1234567","premium_until":1767225600,"limit_used":0.0421,"space_used":18253611008.0})";
}

std::string magnet_link() {
  Rng r(0x3A6);
  return "magnet:?xt=urn:btih:" + hex40(r) +
         "&dn=Big.Buck.Bunny.Complete.1080p.WEB&tr=udp%3A%2F%2Ftracker.example%3A1337";
}

// The seed does not depend on n, so a shorter list is the beginning of a longer one.
std::vector<std::string> release_names(std::size_t n) {
  Rng r(0x5EA5);
  std::vector<std::string> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FileName f = file_name(r);
    v.push_back(f.folder.empty() || r.one_in(2) ? f.name : f.folder + "/" + f.name);
  }
  // Forms the generator above does not write.
  constexpr std::array<std::string_view, 8> kOdd = {
      "[SubsPlease] Frieren - 1007 (1080p) [A1B2C3D4].mkv",
      "One.Piece.Ep12.720p.mkv",
      "Show.S02.Ep05.mkv",
      "Documentary.Part.1.of.3.mkv",
      "Concert 2019 1080p.mkv",
      "E01 - Pilot.mkv",
      "Some.Film.2021.2160p.UHD.BluRay.x265.mkv",
      "s3ep07 the return.avi"};
  // Replaces every fifth name after all have been generated, which leaves the draws untouched.
  // Index 0 gets the first form, 35 the eighth and 40 the first again; n = 1,000 holds each form
  // 25 times.
  for (std::size_t i = 0; i < v.size(); i += 5) v[i] = kOdd[(i / 5) % kOdd.size()];
  return v;
}

}  // namespace bench
