// Fuzz target: the service's answers as the library reads them: the
// envelope, the request label around it, the transfer/create answer with its
// written-back copy, the "already added" test, the directdl rows, and the
// listings, whose answers read a slice at a time must give what they give
// read as one document.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

bool is_code(int rc) {
  return rc == TROV_OK || rc == TROV_E_AUTH || rc == TROV_E_RATE ||
         rc == TROV_E_NOTFOUND || rc == TROV_E_PROTOCOL;
}

void envelope(const std::string &body) {
  yyjson_doc *doc = reinterpret_cast<yyjson_doc *>(1);
  yyjson_val *root = reinterpret_cast<yyjson_val *>(1);
  char msg[512] = {};
  const int rc = lvpm_parse_envelope(body.data(), body.size(), &doc, &root, msg,
                                     sizeof msg);
  LVPM_CHECK(is_code(rc), body);
  if (rc != TROV_OK) {
    LVPM_CHECK(doc == nullptr && root == nullptr, body);
    LVPM_CHECK(msg[0] != '\0', body);
  } else {
    LVPM_CHECK(doc != nullptr && yyjson_is_obj(root), body);
    LVPM_CHECK(std::strcmp(lvpm_json_str(root, "status"), "success") == 0, body);
    lvpm_links ls{};
    LVPM_CHECK(lvpm_links_collect(root, &ls) == 0, body);
    LVPM_CHECK(ls.n <= 4097 && ls.n <= ls.cap, body);
    for (std::size_t i = 0; i < ls.n; ++i)
      LVPM_CHECK(ls.v[i].id != nullptr && *ls.v[i].id == '\0' &&
                     ls.v[i].type != nullptr &&
                     std::strcmp(ls.v[i].type, "file") == 0,
                 body);
    lvpm_links_free(&ls);
    LVPM_CHECK(ls.v == nullptr && ls.n == 0, body);
    yyjson_doc_free(doc);
  }
  char labelled[kMsgSize] = {};
  const int rc2 = lvpm_parse_success(body.data(), body.size(), &doc, &root,
                                     "folder/list", labelled, sizeof labelled);
  LVPM_CHECK(rc2 == rc, body);
  if (rc2 != TROV_OK)
    LVPM_CHECK(std::string(labelled) == std::string("folder/list: ") + msg,
               labelled);
  else
    yyjson_doc_free(doc);
}

void transfer_create(const std::string &body) {
  char *tid = nullptr, *tname = nullptr, *ttype = nullptr, *added = nullptr;
  char msg[kMsgSize] = {};
  const int rc = lvpm_parse_transfer_create(body.data(), body.size(), &tid,
                                            &tname, &ttype, &added, msg,
                                            sizeof msg);
  LVPM_CHECK(rc == TROV_OK || rc == TROV_E_PROTOCOL, body);
  if (rc == TROV_OK) {
    LVPM_CHECK(tid != nullptr && *tid != '\0' && added != nullptr, body);
    // The written-back copy is the same object: it reads back with the id.
    yyjson_doc *d = yyjson_read(added, std::strlen(added), 0);
    yyjson_val *id = yyjson_obj_get(yyjson_doc_get_root(d), "id");
    LVPM_CHECK(yyjson_is_str(id) && std::strcmp(yyjson_get_str(id), tid) == 0,
               added);
    yyjson_doc_free(d);
  } else {
    const std::string m = msg;
    LVPM_CHECK(m.starts_with("transfer/create: ") ||
                   m == "transfer/create returned no id",
               m);
  }
  std::free(tid);
  std::free(tname);
  std::free(ttype);
  std::free(added);
  const int known = lvpm_transfer_known(body.data(), body.size());
  LVPM_CHECK(known == 0 || (known == 1 && rc != TROV_OK), body);
}

// Every listing of the answer, its rows in slices of a few sizes against
// the answer as one document: the same code, message and listing.
void listings(const std::string &body) {
  constexpr lvpm_listing kKinds[] = {
      lvpm_listing::transfers, lvpm_listing::transfer_ids,
      lvpm_listing::unfinished, lvpm_listing::files, lvpm_listing::folder};
  const lvpm_answer a{200, body.c_str(), body.size()};
  for (const lvpm_listing kind : kKinds) {
    std::string want[3];
    for (const std::size_t slice :
         {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
      lvpm_buf out{};
      char msg[kMsgSize] = {};
      const int rc = lvpm_list_answer(kind, &a, slice, &out, msg, sizeof msg);
      const std::string got[3] = {
          std::to_string(rc), msg,
          rc == TROV_OK ? std::string(lvpm_buf_str_or(&out, "")) : ""};
      lvpm_buf_free(&out);
      if (slice == 0) {
        for (int i = 0; i < 3; ++i) want[i] = got[i];
        continue;
      }
      for (int i = 0; i < 3; ++i)
        LVPM_CHECK(got[i] == want[i],
                   body + "\n  " + got[i] + "\n  " + want[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  // The exchange hands over text up to its first NUL; the parsers also take
  // a length, so both the cut and the whole input are tried.
  const std::string whole(lvpm_fuzz::bytes(d, n));
  const std::string text(whole.c_str());
  envelope(text);
  transfer_create(text);
  listings(text);
  if (whole.size() != text.size()) envelope(whole);
  return 0;
}
