// fixtures.h: what every suite shares: the API key and its settings, the
// service's base URL and request URLs, a magnet link, the content types of
// the requests, and service answers shaped like what the service really
// sends.
#ifndef LVPM_TEST_FIXTURES_H
#define LVPM_TEST_FIXTURES_H

#include <cstdlib>
#include <string>

#include "quarnel-io.h"

namespace lvpm_test {

constexpr const char *kApi = "https://www.premiumize.me/api/";
constexpr const char *kKey = "k3yk3yk3yk3yk3yk";
constexpr const char *kSettings = R"({"APIKey":"k3yk3yk3yk3yk3yk"})";
constexpr const char *kForm = "application/x-www-form-urlencoded";
constexpr const char *kMultipart = "multipart/form-data; boundary=lvpmtorrent";

// The answer of the root listing, which needs no request.
constexpr const char *kRoot =
    R"([{"name":"transfers","path":"transfers","folder":true,"size":-1},)"
    R"({"name":"files","path":"files","folder":true,"size":-1}])";
// The refusal of a download while the write gate is shut.
constexpr const char *kGateShut =
    "download() adds transfers to the account; call lvpm_allow_writes(1) "
    "first";

inline std::string encoded(const std::string &s) {
  char *p = quarnel_percent_encode(s.c_str());
  std::string r = p != nullptr ? p : "";
  std::free(p);
  return r;
}

// The request URL of an endpoint for a key, with further parameters.
inline std::string api(const std::string &key, const std::string &ep,
                       const std::string &more = "") {
  return std::string(kApi) + ep + "?apikey=" + encoded(key) + more;
}

// The request URL of an endpoint for kKey.
inline std::string api_url(const std::string &ep, const std::string &more = "") {
  return api(kKey, ep, more);
}

inline std::string bstr(const std::string &s) {
  return std::to_string(s.size()) + ":" + s;
}

// A small single-file torrent without binary piece hashes, so a transport
// carrying NUL-terminated text delivers it whole.
inline std::string torrent(const std::string &name) {
  return "d" + bstr("announce") + bstr("http://tracker.example/announce") +
         bstr("info") + "d" + bstr("length") + "i1048576e" + bstr("name") +
         bstr(name) + bstr("piece length") + "i262144e" + bstr("pieces") +
         bstr("abcdefghijklmnopqrst") + "ee";
}

constexpr const char *kMagnet =
    "magnet:?xt=urn:btih:0123456789abcdef0123456789ABCDEF01234567&dn=Show";
// kMagnet as the one field of a form body.
constexpr const char *kMagnetForm =
    "src=magnet%3A%3Fxt%3Durn%3Abtih%3A0123456789abcdef0123456789ABCDEF01234567"
    "%26dn%3DShow";

// A download configuration for a link, with further members.
inline std::string dlconfig(const std::string &link,
                            const std::string &more = "") {
  std::string j = R"({"Link":")" + link + "\"";
  if (!more.empty()) j += "," + more;
  return j + "}";
}

constexpr const char *kAccountInfo =
    R"({"status":"success","customer_id":"1234567","premium_until":1767225600,"limit_used":0.0421,"space_used":18253611008.0})";

constexpr const char *kTransferList =
    R"({"status":"success","transfers":[{"id":"0BM3a7i39yiWHrpQ1MQzxw","name":"Big Buck Bunny","message":"Downloading at 4.1 MB/s. ETA is 3 minutes","status":"running","progress":0.37,"src":"magnet:?xt=urn:btih:x","folder_id":null,"file_id":null},{"id":"aKx0m2F7c9QpL3vZbT1wRg","name":"Show.S02.1080p.WEB","message":"","status":"finished","progress":1,"src":"magnet:?xt=urn:btih:y","folder_id":"JkFdHblMameU2FT2HbmOmw","file_id":null}]})";
constexpr const char *kTransferListAnswer =
    R"([{"name":"Show.S02.1080p.WEB","path":"tJkFdHblMameU2FT2HbmOmw","folder":true,"size":-1,"id":"tJkFdHblMameU2FT2HbmOmw","locator":"tJkFdHblMameU2FT2HbmOmw"}])";

constexpr const char *kListAll =
    R"({"status":"success","files":[{"id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","created_at":1700000000,"size":276134947,"mime_type":"video/mp4","virus_scan":"ok","path":"Big Buck Bunny/Big Buck Bunny.mp4"},{"id":"Zx8cVb7NmL6kJh5GfD4sAq","name":"S\u00e9rie \"A\".mkv","size":12}]})";
constexpr const char *kListAllAnswer =
    R"([{"name":"Big Buck Bunny/Big Buck Bunny.mp4","path":"Big Buck Bunny/Big Buck Bunny.mp4","folder":false,"size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug","locator":"faVkQ-7I5Zep9p2f0H2mjug"},{"name":"Série \"A\".mkv","path":"Série \"A\".mkv","folder":false,"size":12,"id":"fZx8cVb7NmL6kJh5GfD4sAq","locator":"fZx8cVb7NmL6kJh5GfD4sAq"}])";

constexpr const char *kFolderList =
    R"({"status":"success","name":"Show.S02.1080p.WEB","parent_id":"zArF17ugG8osPida3fV-bQ","folder_id":"JkFdHblMameU2FT2HbmOmw","breadcrumbs":[{"id":"zArF17ugG8osPida3fV-bQ","name":"root","parent_id":null}],"content":[{"id":"Qw3rTy9UiOp0AsDfGhJkLz","name":"Extras","type":"folder","created_at":1700000100},{"id":"Zx8cVb7NmL6kJh5GfD4sAq","name":"Show.S02E05.1080p.WEB.mkv","type":"file","created_at":1700000200,"size":1503238553,"mime_type":"video/x-matroska","link":"https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv","stream_link":"https://cdn.example/tr/Show.S02E05.1080p.WEB.mp4","transcode_status":"finished","virus_scan":"ok"}]})";
constexpr const char *kFolderListAnswer =
    R"([{"name":"Extras","path":"Extras","folder":true,"size":-1,"id":"fQw3rTy9UiOp0AsDfGhJkLz","locator":"fQw3rTy9UiOp0AsDfGhJkLz"},{"name":"Show.S02E05.1080p.WEB.mkv","path":"Show.S02E05.1080p.WEB.mkv","folder":false,"size":1503238553,"id":"fZx8cVb7NmL6kJh5GfD4sAq","locator":"https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv"}])";
constexpr const char *kFolderQuery =
    "&includebreadcrumbs=true&id=JkFdHblMameU2FT2HbmOmw";

constexpr const char *kItemDetails =
    R"({"status":"success","id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","type":"file","size":276134947,"created_at":1700000000,"folder_id":"W3mnGcM3IyzGEq0Jr-TMfg","mime_type":"video/mp4","link":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4","stream_link":"https://cdn.example/tr/Big%20Buck%20Bunny.mp4","transcode_status":"good_as_is","virus_scan":"ok"})";
constexpr const char *kItemDetailsAnswer =
    R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4","name":"Big Buck Bunny.mp4","size":276134947})";

constexpr const char *kCreated =
    R"({"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o","name":"Big Buck Bunny","type":"torrent"})";

constexpr const char *kDirectSeason =
    R"({"status":"success","location":"https://cdn.example/dl/Show.S02E05.mkv","filename":"Show.S02E05.mkv","filesize":1503238553,"content":[{"path":"Show.S02.1080p.WEB/Show.S02E04.mkv","size":1598112000,"link":"https://cdn.example/dl/Show.S02E04.mkv","stream_link":null,"transcode_status":"not_applicable"},{"path":"Show.S02.1080p.WEB/Show.S02E05.mkv","size":1503238553,"link":"https://cdn.example/dl/Show.S02E05.mkv","stream_link":"https://cdn.example/tr/Show.S02E05.mp4","transcode_status":"finished"}]})";
constexpr const char *kNotCached =
    R"({"status":"error","message":"content not in cache"})";
constexpr const char *kNoLinks =
    R"({"status":"success","content":[{"path":"a/b.mkv","size":10},{"path":"a/c.mkv","link":""}]})";
constexpr const char *kDeleted = R"({"status":"success"})";

// Links a host may be handed to open, and links it must never be: no http or
// https scheme, no host, or a space or control character somewhere.
inline constexpr const char *kWebUrls[] = {
    "http://h", "HTTPS://H/X", "https://u:p@h:8080/a?b=1#c",
    "http://[::1]:8080/a", "https://h/caf\xC3\xA9.mkv"};
inline constexpr const char *kNotWebUrls[] = {
    "file:///etc/passwd", "--script=/tmp/evil.lua", "-", "javascript:alert(1)",
    "edl://x", "http://", "https://", "http:///a", "http://@/a", "http://:80/a",
    "http://h/a b", "http://h/a\tb", "http://h/a\nb", "http://h/a\rb",
    "http://h/\x01", "http://h/a\x7F", "http://h/a\xC2\x85" "b",
    // Hosts a player's resolver reads as 127.0.0.2 and 127.0.0.1.
    "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.2/a",
    "http://127\xE3\x80\x82" "0.0.1/a", "https://caf\xC3\xA9.example/a"};

}  // namespace lvpm_test

#endif  // LVPM_TEST_FIXTURES_H
