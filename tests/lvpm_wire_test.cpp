// Tests of the answer readers: the response envelope, the listing entry and
// the transfer/create answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lvpm_internal.h"

namespace {

// A readable test name for a case of a table: its index, then the letters
// and digits of its input text.
std::string case_name(std::size_t index, const char *text) {
  // googletest accepts just ASCII letters, digits and underscores in a parameter name and refuses
  // duplicates. The leading index keeps two rows apart when their texts reduce to the same letters
  // or are cut at the same place.
  std::string name = std::to_string(index) + "_";
  // A null input would crash the walk below, so it borrows the word and the third envelope row is
  // named 2_null.
  if (text == nullptr) text = "null";
  // The length is tested before a character is added, so a name stops growing at 48 characters,
  // index included.
  for (const char *c = text; *c != '\0' && name.size() < 48; ++c) {
    // Plain range comparisons leave the locale out and take a negative char, which isalnum must
    // not be given.
    const bool word = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                      (*c >= '0' && *c <= '9');
    // A run of other characters becomes one underscore. At index 5, {"status":true} gives
    // 5_status_true: the opening brace and quote add nothing because the name already ends in an
    // underscore. Calling back() is fine from the first round, since the name starts with the
    // index.
    if (word) name += *c;
    else if (name.back() != '_') name += '_';
  }
  // The closing brace of a JSON text leaves an underscore at the end. For an empty text it is the
  // separator after the index that goes, so "3_" becomes "3".
  if (name.back() == '_') name.pop_back();
  return name;
}

// Filled with junk first so a stale or missing terminator shows.
struct Msg {
  char m[kMsgSize];
  // The fill leaves no NUL anywhere in the buffer. It also gives the success tests a mark to look
  // for: if m[0] is still '#', the call wrote no message.
  Msg() { std::memset(m, '#', sizeof m); }
};

// ---------------------------------------------------------------------------
// Envelope

struct EnvelopeCase {
  // May be null; the test then passes a length of 0.
  const char *body;
  int rc;
  // Also picks the branch of checks: null expects a document and an untouched buffer, while a text
  // expects null outputs and exactly that message.
  const char *msg;  // null: success
};

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, ClassesAndMessages) {
  const EnvelopeCase &c = GetParam();
  // Both outputs start at a bogus non-null address that is never followed. A failing call
  // therefore has to store null itself to pass; one that merely left the slots alone would be
  // caught.
  yyjson_doc *doc = reinterpret_cast<yyjson_doc *>(0x1);
  yyjson_val *root = reinterpret_cast<yyjson_val *>(0x1);
  Msg m;
  // strlen must not see a null pointer, hence the zero length for the null row. The length leaves
  // out the terminating NUL.
  int rc = lvpm_parse_envelope(c.body, c.body ? std::strlen(c.body) : 0, &doc,
                               &root, m.m, sizeof m.m);
  EXPECT_EQ(rc, c.rc);
  if (c.msg == nullptr) {
    // Leaves the test at once if there is no document, because root points into it and the checks
    // below read from it.
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(yyjson_is_obj(root));
    EXPECT_EQ(m.m[0], '#') << "msg touched on success";
    // On success the caller owns the document. Root belongs to it, so it must not be used after
    // this call.
    yyjson_doc_free(doc);
  } else {
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(root, nullptr);
    EXPECT_STREQ(m.m, c.msg);
  }
}

// A message is "Premiumize error", then a space and the code if there is one, then a colon and the
// text or "(no message)". Either part can settle the class alone: space_exceeded without a text is
// a rate error, "API key expired" without a code is an authentication error. Rows whose parts
// disagree pin the order: authentication_failed with "File not found" stays TROV_E_AUTH, and
// limit_exceeded with "Invalid id" stays TROV_E_RATE. A status that is no string counts as no
// result, but the string "Success" is a service error. A new row in the middle renumbers the test
// names after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Envelope,
    ::testing::Values(
        EnvelopeCase{R"({"status":"success"})", TROV_OK, nullptr},
        EnvelopeCase{R"({"status":"success","customer_id":"1234567",)"
                     R"("premium_until":1767225600,"limit_used":0.0421})",
                     TROV_OK, nullptr},
        EnvelopeCase{nullptr, TROV_E_PROTOCOL, "the API returned no result"},
        EnvelopeCase{"", TROV_E_PROTOCOL, "the API returned no result"},
        EnvelopeCase{"{}", TROV_E_PROTOCOL, "the API returned no result"},
        EnvelopeCase{R"({"status":true})", TROV_E_PROTOCOL,
                     "the API returned no result"},
        EnvelopeCase{R"({"message":"x"})", TROV_E_PROTOCOL,
                     "the API returned no result"},
        EnvelopeCase{"[1]", TROV_E_PROTOCOL, "response is not a JSON object"},
        EnvelopeCase{R"("success")", TROV_E_PROTOCOL,
                     "response is not a JSON object"},
        EnvelopeCase{"Internal Server Error", TROV_E_PROTOCOL,
                     "response is not a JSON object"},
        EnvelopeCase{R"({"status":"success",})", TROV_E_PROTOCOL,
                     "response is not a JSON object"},
        EnvelopeCase{R"({"status":"Success"})", TROV_E_PROTOCOL,
                     "Premiumize error: (no message)"},
        // The classic vocabulary.
        EnvelopeCase{R"({"status":"error","code":"authentication_failed",)"
                     R"("message":"Invalid api key"})",
                     TROV_E_AUTH,
                     "Premiumize error authentication_failed: Invalid api key"},
        EnvelopeCase{R"({"status":"error","code":"authentication_failed",)"
                     R"("message":"File not found"})",
                     TROV_E_AUTH,
                     "Premiumize error authentication_failed: File not found"},
        EnvelopeCase{R"({"status":"error",)"
                     R"("message":"Not logged in. Please log in first."})",
                     TROV_E_AUTH,
                     "Premiumize error: Not logged in. Please log in first."},
        EnvelopeCase{R"({"status":"error","message":"API key expired"})",
                     TROV_E_AUTH, "Premiumize error: API key expired"},
        EnvelopeCase{R"({"status":"error","message":"invalid api key"})",
                     TROV_E_PROTOCOL, "Premiumize error: invalid api key"},
        EnvelopeCase{R"({"status":"error","message":"Limits per day"})",
                     TROV_E_RATE, "Premiumize error: Limits per day"},
        EnvelopeCase{R"({"status":"error","message":"You have reached it"})",
                     TROV_E_RATE, "Premiumize error: You have reached it"},
        EnvelopeCase{R"({"status":"error","code":"space_exceeded"})",
                     TROV_E_RATE,
                     "Premiumize error space_exceeded: (no message)"},
        EnvelopeCase{R"({"status":"error","code":"limit_exceeded",)"
                     R"("message":"Invalid id"})",
                     TROV_E_RATE,
                     "Premiumize error limit_exceeded: Invalid id"},
        EnvelopeCase{R"({"status":"error","message":"Folder not found"})",
                     TROV_E_NOTFOUND, "Premiumize error: Folder not found"},
        EnvelopeCase{R"({"status":"error","message":"Invalid ID given"})",
                     TROV_E_NOTFOUND, "Premiumize error: Invalid ID given"},
        EnvelopeCase{R"({"status":"error","message":"No such file"})",
                     TROV_E_NOTFOUND, "Premiumize error: No such file"},
        // A code that is no string counts as none.
        EnvelopeCase{R"({"status":"error","code":42,"message":"Transfer not )"
                     R"(found"})",
                     TROV_E_NOTFOUND, "Premiumize error: Transfer not found"},
        EnvelopeCase{R"({"status":"error","code":"transient_error",)"
                     R"("message":"An error occured."})",
                     TROV_E_PROTOCOL,
                     "Premiumize error transient_error: An error occured."},
        // The service's current codes and texts.
        EnvelopeCase{R"({"status":"error","code":"permission_denied"})",
                     TROV_E_AUTH,
                     "Premiumize error permission_denied: (no message)"},
        EnvelopeCase{R"({"status":"error","message":"customer_id and pin )"
                     R"(parameter missing or not logged in"})",
                     TROV_E_AUTH,
                     "Premiumize error: customer_id and pin parameter missing "
                     "or not logged in"},
        EnvelopeCase{R"({"status":"error","code":"rate_limit_reached"})",
                     TROV_E_RATE,
                     "Premiumize error rate_limit_reached: (no message)"},
        EnvelopeCase{R"({"status":"error","code":"account_limit_reached"})",
                     TROV_E_RATE,
                     "Premiumize error account_limit_reached: (no message)"},
        EnvelopeCase{R"({"status":"error","code":"service_limit_reached"})",
                     TROV_E_RATE,
                     "Premiumize error service_limit_reached: (no message)"},
        EnvelopeCase{R"({"status":"error","code":"slow_down",)"
                     R"("message":"rate limit exceeded"})",
                     TROV_E_RATE,
                     "Premiumize error slow_down: rate limit exceeded"},
        EnvelopeCase{R"({"status":"error","code":"not_found",)"
                     R"("message":"item not found"})",
                     TROV_E_NOTFOUND,
                     "Premiumize error not_found: item not found"},
        EnvelopeCase{R"({"status":"error","message":"item not found"})",
                     TROV_E_NOTFOUND, "Premiumize error: item not found"},
        EnvelopeCase{R"({"status":"error","message":"Could not decode )"
                     R"(folder id"})",
                     TROV_E_NOTFOUND,
                     "Premiumize error: Could not decode folder id"},
        // The classic classes are tried first: a classic text beats a newer
        // code, whatever class the newer one names.
        EnvelopeCase{R"({"status":"error","code":"not_found",)"
                     R"("message":"Not logged in"})",
                     TROV_E_AUTH, "Premiumize error not_found: Not logged in"},
        EnvelopeCase{R"({"status":"error","code":"permission_denied",)"
                     R"("message":"Limit reached"})",
                     TROV_E_RATE,
                     "Premiumize error permission_denied: Limit reached"},
        // Exact and case-sensitive.
        EnvelopeCase{R"({"status":"error","code":"Not_Found",)"
                     R"("message":"Item not found"})",
                     TROV_E_PROTOCOL,
                     "Premiumize error Not_Found: Item not found"},
        EnvelopeCase{R"({"status":"error","code":"not_found_x"})",
                     TROV_E_PROTOCOL,
                     "Premiumize error not_found_x: (no message)"},
        // First occurrence wins.
        EnvelopeCase{R"({"status":"error","status":"success"})",
                     TROV_E_PROTOCOL, "Premiumize error: (no message)"}),
    [](const auto &c) { return case_name(c.index, c.param.body); });

TEST(Envelope, LongMessageIsCutToTheBuffer) {
  const std::string body =
      R"({"status":"error","message":")" + std::string(2000, 'x') + R"("})";
  yyjson_doc *doc = nullptr;
  yyjson_val *root = nullptr;
  // Room for 23 characters and the NUL. "Premiumize error: " takes 18 of them, which leaves five
  // of the 2000 x's.
  char small[24];
  EXPECT_EQ(lvpm_parse_envelope(body.data(), body.size(), &doc, &root, small,
                                sizeof small),
            TROV_E_PROTOCOL);
  EXPECT_STREQ(small, "Premiumize error: xxxxx");
}

TEST(ParseSuccess, PrefixesTheEndpoint) {
  const char *body = R"({"status":"error","message":"Folder not found"})";
  yyjson_doc *doc = nullptr;
  yyjson_val *root = nullptr;
  Msg m;
  // The endpoint goes in front of the envelope's message, while the class found by the envelope,
  // here TROV_E_NOTFOUND, is handed through unchanged.
  EXPECT_EQ(lvpm_parse_success(body, std::strlen(body), &doc, &root,
                               "folder/list", m.m, sizeof m.m),
            TROV_E_NOTFOUND);
  EXPECT_STREQ(m.m, "folder/list: Premiumize error: Folder not found");
  EXPECT_EQ(doc, nullptr);

  // A second buffer is needed because the failure above wrote to the first, so its '#' fill can no
  // longer show whether a success left the message alone.
  Msg ok;
  const char *good = R"({"status":"success","content":[]})";
  // An assertion rather than an expectation, since root is read right after it.
  ASSERT_EQ(lvpm_parse_success(good, std::strlen(good), &doc, &root,
                               "folder/list", ok.m, sizeof ok.m),
            TROV_OK);
  EXPECT_TRUE(yyjson_is_arr(yyjson_obj_get(root, "content")));
  EXPECT_EQ(ok.m[0], '#');
  yyjson_doc_free(doc);

  // The envelope part is bounded at 511 characters before the prefix.
  const std::string longer =
      R"({"status":"error","message":")" + std::string(700, 'y') + R"("})";
  Msg cut;
  lvpm_parse_success(longer.data(), longer.size(), &doc, &root, "item/details",
                     cut.m, sizeof cut.m);
  // The uncut envelope message would be 18 + 700 = 718 characters. Cut to 511 and put behind the
  // 14 characters of the prefix, it makes 525, so this check also needs kMsgSize to be at least
  // 526.
  EXPECT_EQ(std::strlen(cut.m), std::strlen("item/details: ") + 511);
}

// ---------------------------------------------------------------------------
// Rows read a slice at a time

// What each saw: one entry per slice, its elements' ids (or '-' for an
// element without one).
struct Seen {
  // The ids of one slice are run together, so a slice holding rows a and b is recorded as "ab".
  // This shows where the cuts fell as well as which rows came.
  std::vector<std::string> slices;
  // A negative value means never stop; otherwise it is the number of slices to let pass before the
  // next one asks for a stop.
  int stop_after = -1;
};

// The callback given to lvpm_rows_read: arg is the test's Seen and arr holds the rows of one
// slice. The ids are copied into strings, so nothing recorded depends on how long arr lives.
int note_slice(void *arg, yyjson_val *arr) {
  Seen &s = *static_cast<Seen *>(arg);
  std::string ids;
  std::size_t i, max;
  yyjson_val *el;
  yyjson_arr_foreach(arr, i, max, el) {
    // Looks at the row itself and not inside it: the row [2,{"id":"x"}] is recorded as '-', just
    // like a bare number or string.
    const char *id = lvpm_json_str(el, "id");
    ids += id != nullptr ? id : "-";
  }
  s.slices.push_back(ids);
  // A nonzero result asks the reader to stop. The current slice is already recorded, so with
  // stop_after at 1 the first slice gives 1 > 1 and goes on, and the second gives 2 > 1 and stops.
  return s.stop_after >= 0 && s.slices.size() > std::size_t(s.stop_after);
}

struct RowsCase {
  const char *text;
  // The size a slice should reach before it is cut, not a limit on it. The row {"id":"a"} has 10
  // bytes, so with 1 it forms a slice alone. With 12 it falls short and b joins it, leaving c for
  // a second slice.
  std::size_t slice_bytes;
  lvpm_rows_end end;
  // Compared on unplaced as well: rows handed over before the reader met the trouble are not taken
  // back, so a caller can have seen {"a"} and still get unplaced.
  std::vector<std::string> slices;  // each slice's ids
  // Null leaves the returned span unchecked.
  const char *array;                // the member's text, on read
};

TEST(RowsRead, PlacesTheMembersRowsOrLeavesThem) {
  using enum lvpm_rows_end;
  // The unplaced rows show how little it takes to give up. A first "files" that is null or an
  // object decides, even if an array of that name follows. An escape in a member name is enough,
  // whether in the wanted name or in one before it. A stray or absent comma, an unclosed array and
  // a byte that is not UTF-8 end the same way, after whatever slices were already complete.
  const RowsCase cases[] = {
      {R"({"status":"success","files":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
       1,
       read,
       {"a", "b", "c"},
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])"},
      {R"({"status":"success","files":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
       12,
       read,
       {"ab", "c"},
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])"},
      {R"({"files":[{"id":"a"},{"id":"b"}],"status":"success"})",
       1 << 20,
       read,
       {"ab"},
       R"([{"id":"a"},{"id":"b"}])"},
      // Scalars and arrays as rows; whitespace around every token.
      {" {\n\"files\" :\t[ 1 , [2,{\"id\":\"x\"}] ,\"s\" ,{\"id\":\"d\"} ] } ",
       1,
       read,
       {"-", "-", "-", "d"},
       "[ 1 , [2,{\"id\":\"x\"}] ,\"s\" ,{\"id\":\"d\"} ]"},
      // A name that reads like the end of a row: the guessed cut is
      // refused, and the exact one taken.
      {R"({"files":[{"id":"a","n":"},{"},{"id":"b"}]})",
       1,
       read,
       {"a", "b"},
       R"([{"id":"a","n":"},{"},{"id":"b"}])"},
      {R"({"files":[{"id":"a\\","n":"\"}]}"}]})",
       1,
       read,
       {"a\\"},
       R"([{"id":"a\\","n":"\"}]}"}])"},
      // The first member of the name counts; others are passed over.
      {R"({"x":{"files":[{"id":"no"}]},"y":"\"files\":[","files":[],"files":[{"id":"z"}]})",
       1,
       read,
       {},
       "[]"},
      {R"({"files":[ ]})", 1, read, {}, "[ ]"},
      // What cannot be placed.
      {R"({"status":"success"})", 1, unplaced, {}, nullptr},
      {R"({"files":null,"files":[{"id":"a"}]})", 1, unplaced, {}, nullptr},
      {R"({"files":{"id":"a"}})", 1, unplaced, {}, nullptr},
      {R"({"fil\u0065s":[{"id":"a"}]})", 1, unplaced, {}, nullptr},
      {R"({"a\n":1,"files":[{"id":"a"}]})", 1, unplaced, {}, nullptr},
      {R"([{"files":[]}])", 1, unplaced, {}, nullptr},
      {R"({"files":[{"id":"a"},]})", 1, unplaced, {"a"}, nullptr},
      {R"({"files":[{"id":"a"} {"id":"b"}]})", 1, unplaced, {}, nullptr},
      {R"({"files":[{"id":"a"},{"id":"b",}]})", 1, unplaced, {"a"}, nullptr},
      {R"({"files":[{"id":"a"},{"id":"b"})", 1, unplaced, {"a"}, nullptr},
      {"{\"files\":[{\"id\":\"a\"},{\"id\":\"\xff\"}]}",
       1,
       unplaced,
       {"a"},
       nullptr},
  };
  for (const RowsCase &c : cases) {
    SCOPED_TRACE(c.text);
    Seen seen;
    // The start value selects an empty piece of text, which equals none of the expected arrays,
    // since the shortest of them is "[]". A span that was never filled in therefore fails.
    lvpm_span array{7, 7};
    const std::string_view text(c.text);
    EXPECT_EQ(
        lvpm_rows_read(text, "files", c.slice_bytes, note_slice, &seen, &array),
        c.end);
    // The order of the slices counts, and so does their number: an empty array must produce no
    // call at all, not one call with no rows.
    EXPECT_EQ(seen.slices, c.slices);
    if (c.array != nullptr) {
      // The span holds offsets into the text, with end one past the closing bracket. In
      // {"files":[{"id":"a"},{"id":"b"}],"status":"success"} the array starts at 9 and is 23 bytes
      // long, so it ends at 32.
      EXPECT_EQ(text.substr(array.at, array.end - array.at), c.array);
    }
  }
}

TEST(RowsRead, StopsWhenAsked) {
  Seen seen;
  // Lets the first slice pass and makes the second one ask for the stop.
  seen.stop_after = 1;
  lvpm_span array{};
  EXPECT_EQ(lvpm_rows_read(R"({"files":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
                           "files", 1, note_slice, &seen, &array),
            lvpm_rows_end::stopped);
  // The slice that asked for the stop is included, and c is never handed over although the text
  // holds it.
  EXPECT_EQ(seen.slices, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------------------
// Member readers

TEST(JsonSize, OutOfRangeReadsAsUnknown) {
  // The limit is the largest long long: 9223372036854775807 is returned as it is, and one more
  // gives -1. A fraction, a string and a missing member give -1 too. Other negative numbers are
  // passed through, so -3 comes back as -3.
  struct {
    const char *json;
    long long size;
  } cases[] = {
      {R"({"size":0})", 0},
      {R"({"size":9223372036854775807})", 9223372036854775807LL},
      {R"({"size":9223372036854775808})", -1},
      {R"({"size":18446744073709551615})", -1},
      {R"({"size":-3})", -3},
      {R"({"size":1.5})", -1},
      {R"({"size":"12"})", -1},
      {R"({})", -1},
  };
  for (const auto &c : cases) {
    // The holder keeps the document until the end of this round, as the root read below lives
    // inside it.
    DocPtr d(lvpm_json_read(c.json, std::strlen(c.json)));
    EXPECT_EQ(lvpm_json_size(yyjson_doc_get_root(d.get()), "size"), c.size)
        << c.json;
  }
}

// ---------------------------------------------------------------------------
// Listing entry

struct EntryCase {
  // Handed over as it is, null included, and without a length, so the function depends on the
  // terminating NUL.
  const char *entry;
  int rc;
  // No row expects both a link and an item id: a success fills exactly one of the two, and that
  // tells the caller which way to go on.
  const char *link;     // expected *link, or null
  const char *item_id;  // expected *item_id, or null
  // Null where the message is not checked, as in the rows that succeed.
  const char *msg;      // expected message on failure
};

class EntryLink : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryLink, PicksTheFirstUsableCandidate) {
  const EntryCase &c = GetParam();
  // Bogus start values again, so that the slot not chosen has to be set to null by the call and
  // not just left alone.
  char *link = reinterpret_cast<char *>(0x1);
  char *item = reinterpret_cast<char *>(0x1);
  Msg m;
  int rc = lvpm_entry_link(c.entry, &link, &item, m.m, sizeof m.m);
  // Ownership is taken before the first check, so a failing ASSERT, which returns at once, does
  // not leak the strings.
  TextPtr own_link(link), own_item(item);
  EXPECT_EQ(rc, c.rc);
  if (c.link) {
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link, c.link);
  } else {
    EXPECT_EQ(link, nullptr);
  }
  if (c.item_id) {
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, c.item_id);
  } else {
    // Holds on failure and also when a link was chosen.
    EXPECT_EQ(item, nullptr);
  }
  if (c.msg) {
    EXPECT_STREQ(m.m, c.msg);
  }
}

// Stands for a proper object in which no key gave a usable string, item_id included.
constexpr const char *kNoCand = "entry has no locator/link/path/id";
// Covers more than other JSON types: a null or empty entry, a trailing comma and a comment inside
// the JSON end here too, with TROV_E_CONFIG.
constexpr const char *kNotObj = "entry is not a JSON object";

INSTANTIATE_TEST_SUITE_P(
    Table, EntryLink,
    ::testing::Values(
        // A direct link as locator wins over everything else.
        EntryCase{R"({"name":"a.mkv","path":"a.mkv","folder":false,"size":5,)"
                  R"("id":"fZx8","locator":"https://cdn.example/dl/a.mkv"})",
                  TROV_OK, "https://cdn.example/dl/a.mkv", nullptr, nullptr},
        EntryCase{R"({"locator":"","link":"L","path":"P"})", TROV_OK, "L",
                  nullptr, nullptr},
        EntryCase{R"({"locator":null,"link":"","path":"P","id":"x"})", TROV_OK,
                  "P", nullptr, nullptr},
        EntryCase{R"({"locator":5,"link":[],"path":{},"id":"k1"})", TROV_OK,
                  nullptr, "k1", nullptr},
        // A bare id is sent unchanged, kind letter included.
        EntryCase{R"({"id":"fW3mnGcM3IyzGEq0Jr-TMfg"})", TROV_OK, nullptr,
                  "fW3mnGcM3IyzGEq0Jr-TMfg", nullptr},
        EntryCase{R"({"item_id":"abc"})", TROV_OK, nullptr, "abc", nullptr},
        EntryCase{R"({"id":"one","item_id":"two"})", TROV_OK, nullptr, "one",
                  nullptr},
        EntryCase{R"({"id":"","item_id":"two"})", TROV_OK, nullptr, "two",
                  nullptr},
        // A kind-letter locator is resolved by the id behind its letter.
        EntryCase{R"({"name":"Big Buck Bunny.mp4","folder":false,)"
                  R"("id":"faVkQ-7I5Zep9p2f0H2mjug",)"
                  R"("locator":"faVkQ-7I5Zep9p2f0H2mjug"})",
                  TROV_OK, nullptr, "aVkQ-7I5Zep9p2f0H2mjug", nullptr},
        EntryCase{R"({"locator":"tJkFd_Hbl-9","link":"L"})", TROV_OK, nullptr,
                  "JkFd_Hbl-9", nullptr},
        EntryCase{R"({"locator":"fx"})", TROV_OK, nullptr, "x", nullptr},
        // Anything else as locator is a link, as before.
        EntryCase{R"({"locator":"f"})", TROV_OK, "f", nullptr, nullptr},
        EntryCase{R"({"locator":"t"})", TROV_OK, "t", nullptr, nullptr},
        EntryCase{R"({"locator":"gabc"})", TROV_OK, "gabc", nullptr, nullptr},
        EntryCase{R"({"locator":"Fabc"})", TROV_OK, "Fabc", nullptr, nullptr},
        EntryCase{R"({"locator":"fab/c"})", TROV_OK, "fab/c", nullptr, nullptr},
        EntryCase{R"({"locator":"fab c"})", TROV_OK, "fab c", nullptr, nullptr},
        EntryCase{R"({"locator":"ftp://host/x"})", TROV_OK, "ftp://host/x",
                  nullptr, nullptr},
        EntryCase{R"({"locator":"fab\u00e9"})", TROV_OK, "fab\xc3\xa9", nullptr,
                  nullptr},
        // A candidate that holds an escaped zero byte counts as absent.
        EntryCase{R"({"locator":"fA\u0000B","id":"k2"})", TROV_OK, nullptr,
                  "k2", nullptr},
        EntryCase{R"({"locator":"https://h/a\u0000evil","link":"L"})",
                  TROV_OK, "L", nullptr, nullptr},
        EntryCase{R"({"link":"https://h/a\u0000evil","path":"P"})", TROV_OK,
                  "P", nullptr, nullptr},
        EntryCase{R"({"path":"\u0000P","id":"A\u0000B","item_id":"k3"})",
                  TROV_OK, nullptr, "k3", nullptr},
        EntryCase{R"({"id":"A\u0000B"})", TROV_E_NOTFOUND, nullptr, nullptr,
                  kNoCand},
        // No candidate.
        EntryCase{"{}", TROV_E_NOTFOUND, nullptr, nullptr, kNoCand},
        EntryCase{R"({"locator":"","link":"","path":"","id":"","item_id":""})",
                  TROV_E_NOTFOUND, nullptr, nullptr, kNoCand},
        EntryCase{R"({"name":"a","size":3})", TROV_E_NOTFOUND, nullptr, nullptr,
                  kNoCand},
        // Not an object.
        EntryCase{nullptr, TROV_E_CONFIG, nullptr, nullptr, kNotObj},
        EntryCase{"[]", TROV_E_CONFIG, nullptr, nullptr, kNotObj},
        EntryCase{R"("x")", TROV_E_CONFIG, nullptr, nullptr, kNotObj},
        EntryCase{R"({"id":"a",})", TROV_E_CONFIG, nullptr, nullptr, kNotObj},
        EntryCase{R"({"id":"a"/*c*/})", TROV_E_CONFIG, nullptr, nullptr,
                  kNotObj},
        EntryCase{"", TROV_E_CONFIG, nullptr, nullptr, kNotObj}),
    [](const auto &c) { return case_name(c.index, c.param.entry); });

// ---------------------------------------------------------------------------
// transfer/create answer

struct Created {
  // All start as null, so the destructor can run after a call that failed or filled in just some
  // of them.
  char *tid = nullptr, *tname = nullptr, *ttype = nullptr, *added = nullptr;
  // The caller owns the returned strings and releases them with free, which ignores null. A copy
  // of this struct would release the same strings a second time, so each test keeps its one object
  // in place.
  ~Created() {
    std::free(tid);
    std::free(tname);
    std::free(ttype);
    std::free(added);
  }
};

TEST(TransferCreate, TakesIdNameTypeAndTheWholeAnswer) {
  // Spaces, a line break, escaped quotes and a member the reader has no slot for are there on
  // purpose, to show what the stored answer keeps and what it drops.
  const char *body =
      "{ \"status\" : \"success\", \"id\":\"8fQk2nLw0cXbVz3RtYuI1o\",\n"
      "  \"name\":\"Big \\\"Buck\\\" Bunny\", \"type\":\"torrent\", "
      "\"extra\":[1, 2.5, null]}";
  Created c;
  Msg m;
  ASSERT_EQ(
      lvpm_parse_transfer_create(body, std::strlen(body), &c.tid, &c.tname,
                                 &c.ttype, &c.added, m.m, sizeof m.m),
      TROV_OK);
  EXPECT_STREQ(c.tid, "8fQk2nLw0cXbVz3RtYuI1o");
  // The name comes out decoded, with plain quotes in place of the escaped ones.
  EXPECT_STREQ(c.tname, "Big \"Buck\" Bunny");
  EXPECT_STREQ(c.ttype, "torrent");
  // The answer is written out anew and not copied: the spaces between tokens are gone and the
  // quotes in the name are escaped again. The order of the members and the unknown "extra" array
  // are kept.
  EXPECT_STREQ(c.added, R"({"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o",)"
                        R"("name":"Big \"Buck\" Bunny","type":"torrent",)"
                        R"("extra":[1,2.5,null]})");
}

TEST(TransferCreate, NameAndTypeAreOptional) {
  // A name that is a number counts as absent and does not make the answer fail.
  const char *body = R"({"status":"success","id":"abc","name":7})";
  Created c;
  Msg m;
  // Null is passed for the type slot, so a caller that has no use for the type can leave it out.
  ASSERT_EQ(
      lvpm_parse_transfer_create(body, std::strlen(body), &c.tid, &c.tname,
                                 nullptr, &c.added, m.m, sizeof m.m),
      TROV_OK);
  EXPECT_STREQ(c.tid, "abc");
  EXPECT_EQ(c.tname, nullptr);
  // This body has no spare whitespace, so writing it out again gives the same text.
  EXPECT_STREQ(c.added, body);
}

struct CreateFail {
  const char *body;
  const char *msg;
};

class TransferCreateFails : public ::testing::TestWithParam<CreateFail> {};

TEST_P(TransferCreateFails, AlwaysProtocolWithItsMessage) {
  Created c;
  Msg m;
  const char *body = GetParam().body;
  // The code is the same for all rows, so a caller can tell these failures apart just by the
  // message.
  EXPECT_EQ(
      lvpm_parse_transfer_create(body, std::strlen(body), &c.tid, &c.tname,
                                 &c.ttype, &c.added, m.m, sizeof m.m),
      TROV_E_PROTOCOL);
  EXPECT_STREQ(m.m, GetParam().msg);
  // Created starts these at null, so this shows that nothing was handed out, not that the call
  // reset them.
  EXPECT_EQ(c.tid, nullptr);
  EXPECT_EQ(c.added, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferCreateFails,
    ::testing::Values(
        CreateFail{R"({"status":"success"})", "transfer/create returned no id"},
        CreateFail{R"({"status":"success","id":""})",
                   "transfer/create returned no id"},
        CreateFail{R"({"status":"success","id":12})",
                   "transfer/create returned no id"},
        CreateFail{R"({"status":"success","id":"A\u0000B"})",
                   "transfer/create returned no id"},
        // Whatever class the envelope names, the result is a protocol error.
        CreateFail{R"({"status":"error","code":"authentication_failed",)"
                   R"("message":"Invalid api key"})",
                   "transfer/create: Premiumize error authentication_failed: "
                   "Invalid api key"},
        CreateFail{R"({"status":"error","message":"You already added this )"
                   R"(job."})",
                   "transfer/create: Premiumize error: You already added this "
                   "job."},
        CreateFail{"", "transfer/create: the API returned no result"},
        CreateFail{"<html>",
                   "transfer/create: response is not a JSON object"}),
    [](const auto &c) { return case_name(c.index, c.param.body); });

TEST(TransferKnown, OnlyTheServiceRefusalOfADuplicate) {
  // The answer is 1 when the status is "error" and the message equals the sentence exactly. Added
  // words or a small first letter give 0, and so does the same sentence with a success status or
  // outside JSON. The code plays no part: "x" beside the right message still counts.
  struct {
    const char *body;
    int known;
  } cases[] = {
      {R"({"status":"error","message":"You already added this job."})", 1},
      {R"({"status":"error","code":"x","message":"You already added this job."})",
       1},
      {R"({"status":"error","message":"You already added this job. Again"})",
       0},
      {R"({"status":"error","message":"you already added this job."})", 0},
      {R"({"status":"success","message":"You already added this job."})", 0},
      {R"({"status":"error"})", 0},
      {"", 0},
      {"You already added this job.", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lvpm_transfer_known(c.body, std::strlen(c.body)), c.known)
        << c.body;
  // Kept out of the table because the loop calls strlen on its bodies, which a null pointer does
  // not allow.
  EXPECT_EQ(lvpm_transfer_known(nullptr, 0), 0);
}

}  // namespace
