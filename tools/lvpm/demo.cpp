// demo.cpp: the demo account. Every answer is built the way the service
// shapes it, members the plug-in does not read included, and registered for
// the exact URL the plug-in will ask for.
#include "demo.h"

#include <yyjson.h>

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "quarnel-io.h"

namespace lvpm_tool {
namespace {

// Answers lvpm's requests for --demo from constant tables describing a small account. Builder
// functions turn the tables into JSON, each filling a Doc of its own and returning its text, and
// api_url gives the address most answers are registered under. demo_install comes first, since it
// resets the scripted transport; demo_prepare_download then adds the three answers that depend on
// the link being added. The tables refer to each other by id, with kRootId as the top of the tree.
constexpr const char *kRootId = "zArF17ugG8osPida3fV-bQ";

struct Folder {
  const char *id;
  const char *name;
  const char *parent;
};

struct File {
  const char *id;
  const char *name;
  const char *folder;
  long long size;
  const char *mime;
};

// kRootId has no row here, and that is what ends the walk in path_of; a cycle among the parents
// would make it endless. kDemoNestedFolder in demo.h is "f" plus the id of Extras, so the two
// change together.
constexpr Folder kFolders[] = {
    {"JkFdHblMameU2FT2HbmOmw", "Show.S01.1080p.WEB", kRootId},
    {"Qw3rTy9UiOp0AsDfGhJkLz", "Extras", "JkFdHblMameU2FT2HbmOmw"},
    {"Bs7Hn2Mk4Lp6Qw8Er0Ty2u", "Behind the Scenes", "Qw3rTy9UiOp0AsDfGhJkLz"},
    {"Pm4Rt6Yu8Io0Ka2Sd4Fg6h", "Amélie (2001) 1080p", kRootId},
};

// Sizes need 64 bits: 9663676416 is 9 GiB, beyond any 32-bit integer. kDemoStreamItem in demo.h is
// "f" plus the id of the last row, a file that sits directly in the root.
constexpr File kFiles[] = {
    {"Zx8cVb7NmL6kJh5GfD4sA1", "Show.S01E01.1080p.WEB.mkv",
     "JkFdHblMameU2FT2HbmOmw", 1498112000, "video/x-matroska"},
    {"Zx8cVb7NmL6kJh5GfD4sA2", "Show.S01E02.1080p.WEB.mkv",
     "JkFdHblMameU2FT2HbmOmw", 1503238553, "video/x-matroska"},
    {"Zx8cVb7NmL6kJh5GfD4sA3", "Show.S01E03.1080p.WEB.mkv",
     "JkFdHblMameU2FT2HbmOmw", 1467010048, "video/x-matroska"},
    {"Yh6Tg5Rf4Ed3Ws2Qa1Zx0c", "Bloopers.mkv", "Qw3rTy9UiOp0AsDfGhJkLz",
     312475648, "video/x-matroska"},
    {"Uj7Ik8Ol9Pm0Nb1Vc2Xz3a", "Making of – Épisode 1.mkv",
     "Bs7Hn2Mk4Lp6Qw8Er0Ty2u", 734003200, "video/x-matroska"},
    {"Am3l1eP0ula1nF1lm2001x", "Le Fabuleux Destin d'Amélie Poulain (2001).mkv",
     "Pm4Rt6Yu8Io0Ka2Sd4Fg6h", 9663676416LL, "video/x-matroska"},
    {"Am3l1eP0ula1nSubs2001x", "Amélie.fr.srt", "Pm4Rt6Yu8Io0Ka2Sd4Fg6h",
     98304, "application/x-subrip"},
    {"Sp1r1tedAwayGh1bl12001", "千と千尋の神隠し (2001).mkv", kRootId,
     4187593113LL, "video/x-matroska"},
};

struct PackFile {
  const char *name;
  long long size;
};

// The largest file is the last, E08 at 2147483648 bytes, one more than a signed 32-bit integer
// holds. As directdl puts E01 up front, taking the first file and taking the largest give
// different results.
constexpr PackFile kPack[] = {
    {"Show.S02E01.1080p.WEB.mkv", 1476395008}, {"Show.S02E02.1080p.WEB.mkv", 1518338048},
    {"Show.S02E03.1080p.WEB.mkv", 1430257664}, {"Show.S02E04.1080p.WEB.mkv", 1498112000},
    {"Show.S02E05.1080p.WEB.mkv", 1503238553}, {"Show.S02E06.1080p.WEB.mkv", 1551892480},
    {"Show.S02E07.1080p.WEB.mkv", 1463812096}, {"Show.S02E08.1080p.WEB.mkv", 2147483648LL},
};

constexpr const char *kPackName = "Show.S02.1080p.WEB";

// The web link's magnet is a different hash from the season pack's.
constexpr const char *kWebMagnet =
    "magnet:?xt=urn:btih:dd8255ecdc7ca55fb0bbf81323d87062db1f6d1c"
    "&dn=Big%20Buck%20Bunny";

// Built at start-up because its members are std::string, so demo_links must not be called from
// another file's static initialiser.
const DemoLinks kLinks = {
    "magnet:?xt=urn:btih:5a8b6c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b"
    "&dn=Show.S02.1080p.WEB",
    "magnet:?xt=urn:btih:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c"
    "&dn=Night.of.the.Living.Dead.1968",
    "https://links.example/get/big-buck-bunny",
};

// The encoder's result is a heap string freed here. The view is copied first because the encoder
// takes a NUL-terminated string, which a string_view need not be.
std::string pct(std::string_view s) {
  char *e = quarnel_percent_encode(std::string(s).c_str());
  if (e == nullptr) return "";
  std::string out(e);
  std::free(e);
  return out;
}

// The request URL exactly as the plug-in builds it: base, endpoint, the
// encoded key, then its further parameters.
std::string api_url(const Plugin &p, const char *endpoint,
                    const std::string &more = "") {
  // Endpoints carry no leading slash, so the separator has to come from base_url. The further
  // parameters arrive already encoded and start with "&", as in "&id=" plus an id.
  return std::string(p.base_url()) + endpoint + "?apikey=" + pct(kDemoKey) +
         more;
}

// Only name is encoded; id goes in as it stands and must already fit a URL path. directdl passes a
// fixed word such as "pack" in its place.
std::string cdn_link(std::string_view id, std::string_view name) {
  return "https://cdn.example/dl/" + std::string(id) + "/" + pct(name);
}

// A mutable yyjson document with terse member setters.
class Doc {
 public:
  // The document owns every value made from it, so a value may be added only within the same Doc
  // and is gone once the Doc is destroyed.
  Doc() : d_(yyjson_mut_doc_new(nullptr)) {}
  ~Doc() { yyjson_mut_doc_free(d_); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;

  yyjson_mut_val *obj() { return yyjson_mut_obj(d_); }
  yyjson_mut_val *arr() { return yyjson_mut_arr(d_); }
  void put(yyjson_mut_val *o, const char *k, std::string_view v) {
    // The value is copied into the document, which lets callers pass temporaries such as the
    // result of path_of. The key is not copied and must outlive the Doc; string literals do.
    yyjson_mut_obj_add_strncpy(d_, o, k, v.data(), v.size());
  }
  void put(yyjson_mut_val *o, const char *k, long long v) {
    yyjson_mut_obj_add_sint(d_, o, k, v);
  }
  void put_real(yyjson_mut_val *o, const char *k, double v) {
    yyjson_mut_obj_add_real(d_, o, k, v);
  }
  void put_null(yyjson_mut_val *o, const char *k) {
    yyjson_mut_obj_add_null(d_, o, k);
  }
  void put_val(yyjson_mut_val *o, const char *k, yyjson_mut_val *v) {
    yyjson_mut_obj_add_val(d_, o, k, v);
  }
  // An envelope of status "success" to add members to.
  yyjson_mut_val *success() {
    yyjson_mut_val *o = obj();
    put(o, "status", "success");
    return o;
  }
  std::string text(yyjson_mut_val *root) {
    yyjson_mut_doc_set_root(d_, root);
    size_t len = 0;
    char *p = yyjson_mut_write(d_, 0, &len);
    // An empty string stands for a failed write; demo_install counts an empty body as a failure.
    // With no custom allocator given, yyjson's buffer comes from malloc, hence the plain free
    // below.
    if (p == nullptr) return "";
    std::string s(p, len);
    std::free(p);
    return s;
  }

 private:
  yyjson_mut_doc *d_;
};

const Folder *find_folder(std::string_view id) {
  for (const Folder &f : kFolders)
    if (id == f.id) return &f;
  return nullptr;
}

// Works upwards, putting one folder name in front at a time. For "Bloopers.mkv" it adds "Extras/"
// and then "Show.S01.1080p.WEB/", and stops as the next parent is kRootId. A file in the root
// keeps its bare name.
std::string path_of(const File &f) {
  std::string path = f.name;
  for (const Folder *d = find_folder(f.folder); d != nullptr;
       d = find_folder(d->parent))
    path = std::string(d->name) + "/" + path;
  return path;
}

// The members every answer about a file carries.
void put_file(Doc &d, yyjson_mut_val *e, const File &f) {
  d.put(e, "id", f.id);
  d.put(e, "name", f.name);
  d.put(e, "created_at", 1700000000LL);
  d.put(e, "size", f.size);
  d.put(e, "mime_type", f.mime);
  d.put(e, "virus_scan", "ok");
}

std::string account_info() {
  Doc d;
  yyjson_mut_val *o = d.success();
  d.put(o, "customer_id", "4815162");
  d.put(o, "premium_until", 1893456000LL);
  d.put_real(o, "limit_used", 0.0421);
  // A fixed figure, 17 GiB, that does not follow the sizes in kFiles.
  d.put_real(o, "space_used", 18253611008.0);
  return d.text(o);
}

std::string transfer_list() {
  struct T {
    const char *id, *name, *message, *status;
    double progress;
    const char *folder;
  };
  constexpr T kTransfers[] = {
      {"0BM3a7i39yiWHrpQ1MQzxw", "Big Buck Bunny",
       "Downloading at 4.1 MB/s. ETA is 3 minutes", "running", 0.37, nullptr},
      {"aKx0m2F7c9QpL3vZbT1wRg", "Show.S01.1080p.WEB", "", "finished", 1,
       "JkFdHblMameU2FT2HbmOmw"},
      {"Tq7Wd0sLk3NbV9xZc1Fg2h", "Amélie (2001) 1080p", "", "finished", 1,
       "Pm4Rt6Yu8Io0Ka2Sd4Fg6h"},
  };
  Doc d;
  yyjson_mut_val *o = d.success();
  yyjson_mut_val *a = d.arr();
  for (const T &t : kTransfers) {
    yyjson_mut_val *e = d.obj();
    d.put(e, "id", t.id);
    d.put(e, "name", t.name);
    d.put(e, "message", t.message);
    d.put(e, "status", t.status);
    d.put_real(e, "progress", t.progress);
    d.put(e, "src", "magnet:?xt=urn:btih:…");
    // A transfer without a folder still carries the member, as null: here the running one, while
    // both finished ones name a row of kFolders.
    if (t.folder != nullptr) {
      d.put(e, "folder_id", t.folder);
    } else {
      d.put_null(e, "folder_id");
    }
    d.put_null(e, "file_id");
    yyjson_mut_arr_append(a, e);
  }
  d.put_val(o, "transfers", a);
  return d.text(o);
}

std::string item_listall() {
  Doc d;
  yyjson_mut_val *o = d.success();
  yyjson_mut_val *a = d.arr();
  for (const File &f : kFiles) {
    yyjson_mut_val *e = d.obj();
    put_file(d, e, f);
    d.put(e, "path", path_of(f));
    yyjson_mut_arr_append(a, e);
  }
  d.put_val(o, "files", a);
  return d.text(o);
}

std::string folder_list(const Folder &f) {
  Doc d;
  yyjson_mut_val *o = d.success();
  d.put(o, "name", f.name);
  d.put(o, "parent_id", f.parent);
  d.put(o, "folder_id", f.id);
  yyjson_mut_val *crumbs = d.arr();
  yyjson_mut_val *c = d.obj();
  d.put(c, "id", kRootId);
  d.put(c, "name", "root");
  d.put_null(c, "parent_id");
  yyjson_mut_arr_append(crumbs, c);
  d.put_val(o, "breadcrumbs", crumbs);
  yyjson_mut_val *a = d.arr();
  for (const Folder &sub : kFolders) {
    // Wrapping one side in a string_view compares the characters; two const char pointers would
    // compare addresses. Only direct children pass: Show.S01.1080p.WEB lists Extras and its three
    // episodes, but not Bloopers.mkv, which is in Extras.
    if (std::string_view(sub.parent) != f.id) continue;
    yyjson_mut_val *e = d.obj();
    d.put(e, "id", sub.id);
    d.put(e, "name", sub.name);
    d.put(e, "type", "folder");
    d.put(e, "created_at", 1700000100LL);
    yyjson_mut_arr_append(a, e);
  }
  for (const File &file : kFiles) {
    if (std::string_view(file.folder) != f.id) continue;
    yyjson_mut_val *e = d.obj();
    put_file(d, e, file);
    d.put(e, "type", "file");
    d.put(e, "link", cdn_link(file.id, file.name));
    d.put(e, "transcode_status", "finished");
    yyjson_mut_arr_append(a, e);
  }
  d.put_val(o, "content", a);
  return d.text(o);
}

std::string item_details(const File &f) {
  Doc d;
  yyjson_mut_val *o = d.success();
  put_file(d, o, f);
  d.put(o, "type", "file");
  d.put(o, "folder_id", f.folder);
  d.put(o, "link", cdn_link(f.id, f.name));
  d.put(o, "transcode_status", "good_as_is");
  return d.text(o);
}

std::string created(const char *id, std::string_view name) {
  Doc d;
  yyjson_mut_val *o = d.success();
  d.put(o, "id", id);
  d.put(o, "name", name);
  d.put(o, "type", "torrent");
  return d.text(o);
}

// One file row of a transfer/directdl answer.
yyjson_mut_val *content_row(Doc &d, std::string_view path, long long size,
                            const std::string &link) {
  yyjson_mut_val *e = d.obj();
  d.put(e, "path", path);
  d.put(e, "size", size);
  d.put(e, "link", link);
  d.put_null(e, "stream_link");
  d.put(e, "transcode_status", "not_applicable");
  return e;
}

// A transfer/directdl answer: the first file up front, then all of them.
std::string directdl(const std::vector<PackFile> &files, std::string_view dir,
                     const char *host) {
  Doc d;
  yyjson_mut_val *o = d.success();
  // files must not be empty, since front() on an empty vector is undefined. The same name and host
  // go into this link and the first content row, so both give the same URL.
  d.put(o, "location", cdn_link(host, files.front().name));
  d.put(o, "filename", files.front().name);
  d.put(o, "filesize", files.front().size);
  yyjson_mut_val *a = d.arr();
  for (const PackFile &f : files)
    yyjson_mut_arr_append(
        a, content_row(d, std::string(dir) + "/" + f.name, f.size,
                       cdn_link(host, f.name)));
  d.put_val(o, "content", a);
  return d.text(o);
}

// Registered with HTTP status 200 like the other answers, so only the body tells that the content
// is not available.
constexpr const char *kNotCached =
    R"({"status":"error","message":"content not in cache"})";

}  // namespace

const DemoLinks &demo_links() { return kLinks; }

// Only ids in the tables get folder/list and item/details routes. The web link is registered under
// its own address, without the API key, and answers with plain text ending in a line break instead
// of JSON.
bool demo_install(Plugin &p) {
  p.fake_reset();
  bool ok = true;
  auto set = [&](const char *method, const std::string &url, int code,
                 const std::string &body) {
    // The first failure sticks: ok stays false and no later route is registered, though the loops
    // still build their bodies.
    ok = ok && !body.empty() && p.fake_set(method, url, code, body) == 0;
  };
  set("GET", api_url(p, "account/info"), 200, account_info());
  set("POST", api_url(p, "transfer/list"), 200, transfer_list());
  set("GET", api_url(p, "item/listall"), 200, item_listall());
  for (const Folder &f : kFolders)
    set("GET",
        api_url(p, "folder/list",
                std::string("&includebreadcrumbs=true&id=") + pct(f.id)),
        200, folder_list(f));
  for (const File &f : kFiles)
    set("GET", api_url(p, "item/details", std::string("&id=") + pct(f.id)),
        200, item_details(f));
  set("GET", kLinks.web_magnet, 200, std::string(kWebMagnet) + "\r\n");
  return ok;
}

bool demo_prepare_download(Plugin &p, const std::string &link) {
  std::string create, directdl_answer;
  // The whole link has to match, so the season pack's hash with another dn falls through to the
  // last branch and gets a new transfer that is not cached.
  if (link == kLinks.season_pack) {
    create = created("8fQk2nLw0cXbVz3RtYuI1o", kPackName);
    directdl_answer =
        directdl(std::vector<PackFile>(std::begin(kPack), std::end(kPack)),
                 kPackName, "pack");
  } else if (link == kLinks.web_magnet) {
    create = created("Bb8uNnYb0uNnY2008bBbB1", "Big Buck Bunny");
    directdl_answer =
        directdl({{"Big Buck Bunny.mp4", 276134947}}, "Big Buck Bunny", "single");
  } else if (link == kLinks.uncached) {
    create = created("Nt0fL1v1ngD3ad1968xYz0", "Night.of.the.Living.Dead.1968");
    directdl_answer = kNotCached;
  } else {
    create = created("Dm0NewTransfer00000001", "New transfer");
    directdl_answer = kNotCached;
  }
  // None of the three URLs contains the link, so they are the same for every download, and this
  // has to be called again before each one.
  return p.fake_set("POST", api_url(p, "transfer/create"), 200, create) == 0 &&
         p.fake_set("POST", api_url(p, "transfer/directdl"), 200,
                    directdl_answer) ==
             0 &&
         p.fake_set("POST", api_url(p, "transfer/delete"), 200,
                    R"({"status":"success"})") == 0;
}

}  // namespace lvpm_tool
