// Concurrency stress: many threads run all four operations at once, through
// the handler record (each thread with its own transport) and through the
// flat exports on the scripted transport, while other threads flip the write
// gate, switch the flat exports' transport between equivalent records and
// keep setting routes. Every thread must get exactly its own answers and its
// own slots. Meant to run under ThreadSanitizer as well as plainly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "lvpm_internal.h"
#include "support/script_io.h"

namespace {

using lvpm_test::answer;
using lvpm_test::api;
using lvpm_test::Route;
using lvpm_test::ScriptIo;

// With kFlatThreads this sets the floor checked at the end of the first test: 4 * (12 + 6) = 72
// operations, one full round per worker.
constexpr int kRecordThreads = 12;
constexpr int kFlatThreads = 6;
constexpr const char *kGate = lvpm_test::kGateShut;

// atoi gives 0 for text that is not a number, so an unset variable, "abc", "0" and "-5" all end at
// 400. The result is therefore at least 1, which the floor on the operation count relies on.
int rounds() {
  const char *v = std::getenv("LVPM_STRESS_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 400;
}

// One thread's account: its own key, so its own URLs, and answers that name
// the thread, so an answer that reached the wrong thread shows.
struct Account {
  std::string key;
  std::string settings;
  std::string folder_arg;
  std::string entry;
  std::string config;
  std::vector<Route> routes;
  std::string validate_answer;
  std::string list_answer;
  std::string stream_answer;
  std::string download_answer;
};

// Builds the questions and the exact answers together, so the two must be edited as a pair. For
// "flat0" the list argument is "fFflat0" while the route asks for id=Fflat0: the leading f marks a
// folder and is not sent. The listing puts the same letter before the item's id, so "Iflat0" in
// the reply is expected as "fIflat0".
Account account(const std::string &who) {
  Account a;
  // The '+', '/' and '=' have a meaning of their own in URLs, so the key also exercises encoding
  // in requests and redaction by lvpm_redact.
  a.key = "key+" + who + "/x=";
  a.settings = R"({"APIKey":")" + a.key + R"(","ID":"id-)" + who + R"("})";
  a.validate_answer = R"({"RuntimeType":"Premiumize","ID":"id-)" + who + R"("})";
  const std::string folder = "F" + who;
  a.folder_arg = "f" + folder;
  const std::string file = "file-" + who + ".mkv";
  a.list_answer = R"([{"name":")" + file + R"(","path":")" + file +
                  R"(","folder":false,"size":7,"id":"fI)" + who +
                  R"(","locator":"https://cdn.example/)" + who + R"("}])";
  a.entry = R"({"id":"I)" + who + R"("})";
  a.stream_answer = R"({"url":"https://cdn.example/s/)" + who +
                    R"(","name":")" + file + R"(","size":7})";
  // The hash is the same for every account. Only dn differs, so crossed download answers show
  // through the id and the URLs that carry the thread's name.
  const std::string magnet =
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=" + who;
  a.config = R"({"Link":")" + magnet + R"("})";
  const std::string created =
      R"({"status":"success","id":"T)" + who + R"(","name":")" + who + R"("})";
  // The reply to transfer/create is embedded whole as Payload, so the comparison also covers each
  // of its bytes.
  a.download_answer = R"({"InstantURL":"https://cdn.example/d/)" + who +
                      R"(","InstantName":")" + file +
                      R"(","InstantSize":9,"Payload":)" + created + "}";
  const std::string &k = a.key;
  // No route exists for transfer/delete: the config holds nothing but a Link, and
  // transfer/directdl offers a file, so a download here ends after two requests.
  a.routes = {
      answer("GET", api(k, "account/info"), 200, lvpm_test::kAccountInfo),
      answer("GET", api(k, "folder/list", "&includebreadcrumbs=true&id=" + folder),
             200,
             R"({"status":"success","content":[{"id":"I)" + who +
                 R"(","name":")" + file +
                 R"(","type":"file","size":7,"link":"https://cdn.example/)" +
                 who + R"("}]})"),
      answer("GET", api(k, "item/details", "&id=I" + who), 200,
             R"({"status":"success","name":")" + file +
                 R"(","size":7,"link":"https://cdn.example/s/)" + who + R"("})"),
      answer("POST", api(k, "transfer/create"), 200, created),
      answer("POST", api(k, "transfer/directdl"), 200,
             R"({"status":"success","content":[{"path":"x/)" + file +
                 R"(","size":9,"link":"https://cdn.example/d/)" + who +
                 R"("}]})"),
  };
  return a;
}

enum class Via { record, flat };

// Runs the four operations once and notes every deviation.
void round(const Account &a, Via via, const quarnel_io *io,
           std::vector<std::string> *wrong) {
  // One buffer per thread, reused by every call, so a text seen here can only have been written by
  // a call of the same thread.
  static thread_local char out[8192];
  const trov_handler *h = trov_get();
  // The operation runs while the arguments of expect are evaluated, so out and both slots are read
  // straight after it and before the next operation replaces them.
  const auto expect = [&](const char *op, int rc, const std::string &want) {
    const std::string got = out;
    const std::string result = lvpm_result_json();
    const std::string error = lvpm_last_error();
    // The gate may be shut at the moment of a download, so a refusal is a correct outcome there
    // and nowhere else. It must still be complete: the error JSON in out, the bare message in the
    // error slot and an empty result slot.
    if (rc == TROV_E_REFUSED_WRITE && std::string(op) == "download") {
      if (got != R"({"error":")" + std::string(kGate) + R"("})" ||
          error != kGate || !result.empty())
        wrong->push_back(std::string(op) + " refused: " + got);
      return;
    }
    // Success needs all four signs to agree: the code, the caller's buffer, the result slot with
    // the same text, and an error slot emptied of an earlier refusal.
    if (rc != TROV_OK || got != want || result != want || !error.empty())
      wrong->push_back(std::string(op) + " " + std::to_string(rc) + ": " +
                       got + " / " + error);
  };
  const int cap = sizeof out;
  const char *st = a.settings.c_str();
  // The record path hands over the thread's own transport. The flat path ignores io and uses
  // whichever transport is selected for the process at that moment.
  if (via == Via::record) {
    expect("validate", h->validate(io, st, out, cap), a.validate_answer);
    expect("list", h->list(io, st, a.folder_arg.c_str(), out, cap),
           a.list_answer);
    expect("stream_url", h->stream_url(io, st, a.entry.c_str(), out, cap),
           a.stream_answer);
    expect("download", h->download(io, st, a.config.c_str(), out, cap),
           a.download_answer);
  } else {
    expect("validate", lvpm_validate(st, out, cap), a.validate_answer);
    expect("list", lvpm_list(st, a.folder_arg.c_str(), out, cap),
           a.list_answer);
    expect("stream_url", lvpm_stream_url(st, a.entry.c_str(), out, cap),
           a.stream_answer);
    expect("download", lvpm_download(st, a.config.c_str(), out, cap),
           a.download_answer);
  }
  // The redaction buffer is per thread too.
  const std::string url = "https://x/" + a.key + "?apikey=" + a.key;
  // Just the query value is masked. The same key in the path stays readable, which shows that the
  // replacement works by parameter and not by searching for the key.
  if (std::string(lvpm_redact(url.c_str())) != "https://x/" + a.key + "?apikey=***")
    wrong->push_back("redact");
}

// Records that answer exactly as the scripted transport does, under other
// contexts, so switching between them changes no answer.
int mirror_get(void *, const char *url, char **b, long *code, char **e) {
  // Drops its own context and passes null on to the scripted transport, so the answer comes from
  // the same route table whichever record is selected.
  return lvpm_io_fake()->http_get(nullptr, url, b, code, e);
}
int mirror_post(void *, const char *url, const char *body, const char *ct,
                char **b, long *code, char **e) {
  return lvpm_io_fake()->http_post(nullptr, url, body, ct, b, code, e);
}
// Frees with the C library, so it depends on the scripted transport's buffers coming from malloc
// or its relatives.
void mirror_free(void *, void *p) { std::free(p); }
int g_ctx_a;
int g_ctx_b;
const quarnel_io kMirrorA = {&g_ctx_a, mirror_get, mirror_post, mirror_free};
// Differs from kMirrorA in its context and in having no release function, so the selection
// alternates between a record with one and a record without. Both are static and outlive the
// threads that use them.
const quarnel_io kMirrorB = {&g_ctx_b, mirror_get, mirror_post, nullptr};

// Passes on the status and the body only, never the fail flag, so it suits routes made with
// answer().
void set_routes(const std::vector<Route> &routes) {
  for (const Route &r : routes)
    lvpm_fake_set(r.method.c_str(), r.url.c_str(), static_cast<int>(r.code),
                  r.body.c_str());
}

TEST(Stress, EveryThreadGetsItsOwnAnswersWhileTheSharedStateChanges) {
  const int n = rounds();
  // Routes, transport and gate are set before the first thread starts; a flat worker that ran
  // earlier would get a not-found answer and count it as wrong.
  lvpm_fake_reset();
  std::vector<Account> flat_accounts;
  for (int i = 0; i < kFlatThreads; ++i) {
    flat_accounts.push_back(account("flat" + std::to_string(i)));
    set_routes(flat_accounts.back().routes);
  }
  lvpm_use_fake();
  lvpm_allow_writes(1);

  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  std::mutex m;
  std::vector<std::string> wrong;
  // The limit is tested before the insert, so a batch that arrives at 19 entries is still added
  // whole. It keeps a broad failure from flooding the log.
  const auto report = [&](std::vector<std::string> &mine) {
    std::lock_guard<std::mutex> lock(m);
    if (wrong.size() < 20) wrong.insert(wrong.end(), mine.begin(), mine.end());
  };

  std::vector<std::thread> workers;
  for (int i = 0; i < kRecordThreads; ++i) {
    workers.emplace_back([&, i] {
      const Account a = account("rec" + std::to_string(i));
      ScriptIo io(a.routes);
      std::vector<std::string> mine;
      // Stops at the first bad round, so one thread reports the deviations of a single round and
      // not the same one hundreds of times.
      for (int r = 0; r < n && mine.empty(); ++r) {
        round(a, Via::record, io.io(), &mine);
        operations += 4;
      }
      // Checked after the last round, when no request of this thread is under way, so each buffer
      // its transport gave out should have been returned.
      if (io.outstanding() != 0) mine.push_back("buffers not handed back");
      report(mine);
    });
  }
  for (int i = 0; i < kFlatThreads; ++i) {
    workers.emplace_back([&, i] {
      // A reference into the vector holds because flat_accounts stops growing before the first
      // worker starts.
      const Account &a = flat_accounts[static_cast<std::size_t>(i)];
      std::vector<std::string> mine;
      for (int r = 0; r < n && mine.empty(); ++r) {
        round(a, Via::flat, nullptr, &mine);
        // The two reads that follow are there to run against the writers. Their values are
        // dropped, because another thread's request may come in between.
        operations += 4;
        (void)lvpm_fake_last_url();
        (void)lvpm_fake_calls("GET", a.routes[0].url.c_str());
      }
      report(mine);
    });
  }

  std::vector<std::thread> chaos;
  // A plain long is enough: one thread writes it, and it is read after that thread has been
  // joined.
  long flips = 0;
  chaos.emplace_back([&] {
    // Every turn ends with the gate open, and the yield while it is shut gives downloads a chance
    // to meet the refusal.
    while (!stop) {
      lvpm_allow_writes(0);
      std::this_thread::yield();
      lvpm_allow_writes(1);
      ++flips;
    }
  });
  chaos.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      switch (i % 3) {
        case 0: lvpm_set_io(&kMirrorA); break;
        case 1: lvpm_set_io(&kMirrorB); break;
        default: lvpm_use_fake(); break;
      }
      (void)lvpm_use_curl();  // refused; leaves the selection alone
    }
  });
  for (int c = 0; c < 2; ++c) {
    chaos.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        // The flat threads' own routes again, with the same answers, and
        // unrelated ones that keep the table growing and changing.
        set_routes(flat_accounts[static_cast<std::size_t>(i % kFlatThreads)].routes);
        // At most 2 * 200 = 400 noise URLs exist, so the table grows and then levels off. As 200
        // is even, i and i % 200 have the same parity: turns 3 and 203 both set a failing POST for
        // the same URL.
        const std::string noise =
            "https://noise.example/" + std::to_string(c) + "/" +
            std::to_string(i % 200);
        if (i % 2 == 0)
          lvpm_fake_set("GET", noise.c_str(), 200, "{}");
        else
          lvpm_fake_fail("POST", noise.c_str(), "reset");
      }
    });
  }

  // The workers are joined first, so the shared state keeps changing until their last round.
  // Raising stop earlier would leave the final rounds without interference.
  for (std::thread &t : workers) t.join();
  stop = true;
  for (std::thread &t : chaos) t.join();
  // Gate, transport and routes belong to the process, so they are put back for the tests that
  // follow.
  lvpm_allow_writes(0);
  lvpm_set_io(nullptr);
  lvpm_fake_reset();

  std::printf("stress: %d threads (%d record, %d flat, %zu changing shared "
              "state), %ld operations, %ld gate flips\n",
              kRecordThreads + kFlatThreads + static_cast<int>(chaos.size()),
              kRecordThreads, kFlatThreads, chaos.size(), operations.load(),
              flips);
  for (const std::string &w : wrong) ADD_FAILURE() << w;
  EXPECT_GE(operations.load(), 4L * (kRecordThreads + kFlatThreads));
}

// The scripted transport's table under every control at once, resets
// included: requests answer from a route or with the not-found answer,
// never from a half-made or freed route.
TEST(Stress, ScriptedTransportSurvivesConcurrentResets) {
  const int n = rounds() * 10;
  const quarnel_io *io = lvpm_io_fake();
  const std::string url = "https://api.example/item?agent=lumiva";
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Even turns GET this URL, which the controls register no route for; odd turns POST the
      // shared one, whose route comes and goes.
      const std::string mine = "https://api.example/item?agent=host" +
                               std::to_string(i);
      for (int r = 0; r < n; ++r) {
        char *b = nullptr;
        char *e = nullptr;
        long code = 0;
        const int rc = r % 2 == 0
                           ? io->http_get(io->ctx, mine.c_str(), &b, &code, &e)
                           : io->http_post(io->ctx, url.c_str(), "k=v", "t",
                                           &b, &code, &e);
        // Both texts are copied before the buffers go back, since they are judged and then
        // released through the record that made them.
        const std::string body = b != nullptr ? b : "";
        const std::string err = e != nullptr ? e : "";
        // Three whole outcomes are allowed: the scripted answer, the not-found answer and the
        // scripted failure. A mixture, such as code 200 with an empty body, counts as wrong.
        const bool fine =
            (rc == 0 && code == 200 && body == "answer") ||
            (rc == 0 && code == 404 && body == lvpm_test::kNotFoundBody) ||
            (rc == -1 && err == "refused");
        if (!fine) ++wrong;
        io->free_buf(io->ctx, b);
        io->free_buf(io->ctx, e);
        ++requests;
        (void)lvpm_fake_last_url();
        (void)lvpm_fake_last_body(url.c_str());
      }
    });
  }
  std::vector<std::thread> controls;
  for (int c = 0; c < 4; ++c) {
    controls.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        // The offset c starts the four threads at different steps: thread 0 opens with a reset
        // while thread 3 sets the POST answer.
        switch ((i + c) % 5) {
          case 0: lvpm_fake_reset(); break;
          case 1: lvpm_fake_set("GET", url.c_str(), 200, "answer"); break;
          case 2: lvpm_fake_fail("POST", url.c_str(), "refused"); break;
          case 3: lvpm_fake_set("POST", url.c_str(), 200, "answer"); break;
          default:
            (void)lvpm_fake_calls(nullptr, nullptr);
            (void)lvpm_fake_calls("GET", url.c_str());
        }
      }
    });
  }
  for (std::thread &t : ts) t.join();
  stop = true;
  for (std::thread &t : controls) t.join();
  lvpm_fake_reset();
  std::printf("stress: 12 threads on the scripted transport, %ld requests\n",
              requests.load());
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
