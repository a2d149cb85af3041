// lvpm_bench.cpp: what the handler record costs a host, measured through
// trov_get() and an in-process transport that hands out preloaded answers,
// next to the floor (yyjson reading the same answer and writing the same
// listing, nothing else).
//
// Counters, where they apply:
//   rows        rows in the answer (files, folder rows, transfers)
//   ns_per_row  time of one call divided by rows
//   x_floor     time of one call divided by the floor's on the same answer
//   peak_MB     highest rise of live heap bytes during one call
//   peak_budget peak / (4 * answer size + output size); at most 1 is on target
//   faults      minor page faults per call (fresh heap pages the kernel maps)
//   answer_MB, output_MB
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "answers.h"
#include "floor.h"
#include "lvpm_internal.h"
#include "trov.h"

namespace {

using bench::Kind;

constexpr const char *kSettings =
    R"({"RuntimeType":"Premiumize","APIKey":"k3y9a8b7c6d5e4f3","ID":"bench-config"})";
// Without an ID, validate makes one up (from the system's random source).
constexpr const char *kSettingsNoId =
    R"({"RuntimeType":"Premiumize","APIKey":"k3y9a8b7c6d5e4f3"})";

constexpr std::size_t kSizes[] = {1'000, 10'000, 100'000, 1'000'000};
constexpr std::size_t kDirectRows = 4'097;
constexpr std::size_t kThreadFiles = 1'000;

// ---------------------------------------------------------------------------
// The host's transport: the answer of the first route whose endpoint occurs
// in the URL. It hands it out in one of two ways:
//  - lend: the preloaded text itself, as a host whose receive buffer already
//    holds the answer may do (the contract lets a transport with a free_buf
//    lend a block it owns); free_buf only counts the hand-back.
//  - copy: a fresh malloc'd copy per call, which free_buf releases; the
//    host's own allocation and copy are then part of every call's figure.
// Either way the benchmark checks that as many texts came back as went out.

enum class Hand { lend, copy };

class Preloaded {
 public:
  explicit Preloaded(Hand hand = Hand::lend)
      : hand_(hand), io_{this, get, post, free_buf} {}
  Preloaded(const Preloaded &) = delete;
  Preloaded &operator=(const Preloaded &) = delete;

  void on(const char *endpoint, const std::string *answer) {
    routes_.push_back({endpoint, answer});
  }
  const quarnel_io *io() const { return &io_; }
  unsigned long calls() const { return calls_; }
  // Texts handed out and not yet handed back.
  long outstanding() const { return out_; }

 private:
  struct Route {
    const char *endpoint;
    const std::string *answer;
  };

  int answer(const char *url, char **out, long *code, char **err) {
    ++calls_;
    for (const Route &r : routes_) {
      if (std::strstr(url, r.endpoint) == nullptr) continue;
      char *p = const_cast<char *>(r.answer->c_str());
      if (hand_ == Hand::copy) {
        p = static_cast<char *>(std::malloc(r.answer->size() + 1));
        if (p == nullptr) break;
        std::memcpy(p, r.answer->c_str(), r.answer->size() + 1);
      }
      ++out_;
      *out = p;
      *code = 200;
      return 0;
    }
    *err = strdup("no route");
    ++out_;
    return -1;
  }
  static int get(void *ctx, const char *url, char **out, long *code,
                 char **err) {
    return static_cast<Preloaded *>(ctx)->answer(url, out, code, err);
  }
  static int post(void *ctx, const char *url, const char *, const char *,
                  char **out, long *code, char **err) {
    return static_cast<Preloaded *>(ctx)->answer(url, out, code, err);
  }
  static void free_buf(void *ctx, void *p) {
    auto *self = static_cast<Preloaded *>(ctx);
    --self->out_;
    if (self->hand_ == Hand::copy || !self->lent(p)) std::free(p);
  }
  bool lent(const void *p) const {
    for (const Route &r : routes_)
      if (p == r.answer->c_str()) return true;
    return false;
  }

  Hand hand_;
  std::vector<Route> routes_;
  quarnel_io io_;
  unsigned long calls_ = 0;
  long out_ = 0;
};

// A caller-owned output buffer with room for an answer of n bytes.
struct OutBuf {
  explicit OutBuf(std::size_t n) : v(n + 1) {}
  char *p() { return v.data(); }
  int cap() const { return static_cast<int>(v.size()); }
  std::vector<char> v;
};

// ---------------------------------------------------------------------------
// One listing answer at a time: at a million rows each is a few hundred MB.
// Benchmarks are registered floor first, then library, per size, so each
// answer is generated once.

struct Loaded {
  Kind kind;
  std::size_t rows;
  std::string answer;
  std::string listing;  // what the floor wrote: the expected output
};

std::unique_ptr<Loaded> g_loaded;

const Loaded &load(Kind k, std::size_t rows) {
  if (!g_loaded || g_loaded->kind != k || g_loaded->rows != rows) {
    g_loaded.reset();
    auto l = std::make_unique<Loaded>();
    l->kind = k;
    l->rows = rows;
    l->answer = bench::listing_answer(k, rows);
    bench::Out o;
    if (!bench::floor_listing(k, l->answer, &o)) std::abort();
    l->listing.assign(o.view());
    g_loaded = std::move(l);
  }
  return *g_loaded;
}

// Nanoseconds per floor call, by listing and size, so that the library's
// benchmark can state its ratio.
std::map<std::pair<Kind, std::size_t>, double> g_floor_ns;

using Clock = std::chrono::steady_clock;

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Time and page faults of a benchmark's loop, per iteration.
class LoopMeter {
 public:
  LoopMeter() : faults_(minor_faults()), t0_(Clock::now()) {}
  double ns(benchmark::IterationCount n) const {
    const std::chrono::duration<double, std::nano> d = Clock::now() - t0_;
    return d.count() / static_cast<double>(n);
  }
  double faults(benchmark::IterationCount n) const {
    return static_cast<double>(minor_faults() - faults_) / static_cast<double>(n);
  }

 private:
  long faults_;
  Clock::time_point t0_;
};

double ns_since(Clock::time_point t0, benchmark::IterationCount n) {
  const std::chrono::duration<double, std::nano> d = Clock::now() - t0;
  return d.count() / static_cast<double>(n);
}

void floor_call(const Loaded &l) {
  bench::Out o;
  bench::floor_listing(l.kind, l.answer, &o);
  benchmark::DoNotOptimize(o.view().data());
}

double floor_ns(const Loaded &l) {
  const auto key = std::make_pair(l.kind, l.rows);
  if (auto it = g_floor_ns.find(key); it != g_floor_ns.end()) return it->second;
  // The floor benchmark was filtered out: time it here, for the ratio only.
  const auto t0 = Clock::now();
  benchmark::IterationCount n = 0;
  do {
    floor_call(l);
    ++n;
  } while (n < 3 || Clock::now() - t0 < std::chrono::milliseconds(300));
  return g_floor_ns[key] = ns_since(t0, n);
}

bool g_counting = false;  // the counting allocator is live

template <typename F>
void report_peak(benchmark::State &state, const Loaded &l, F &&one_call) {
  if (!g_counting) return;
  bench_alloc_arm();
  one_call();
  const bench_alloc_stats s = bench_alloc_disarm();
  const double budget = 4.0 * static_cast<double>(l.answer.size()) +
                        static_cast<double>(l.listing.size());
  state.counters["peak_MB"] = static_cast<double>(s.peak) / 1e6;
  state.counters["peak_budget"] = static_cast<double>(s.peak) / budget;
}

void listing_counters(benchmark::State &state, const Loaded &l, double ns) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(l.answer.size()));
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(l.rows));
  state.counters["rows"] = static_cast<double>(l.rows);
  state.counters["ns_per_row"] = ns / static_cast<double>(l.rows);
  state.counters["answer_MB"] = static_cast<double>(l.answer.size()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(l.listing.size()) / 1e6;
}

void BM_floor(benchmark::State &state, Kind k, std::size_t rows) {
  const Loaded &l = load(k, rows);
  const LoopMeter m;
  for (auto _ : state) floor_call(l);
  const double ns = m.ns(state.iterations());
  state.counters["faults"] = m.faults(state.iterations());
  g_floor_ns[{k, rows}] = ns;
  listing_counters(state, l, ns);
  state.counters["x_floor"] = 1.0;
  report_peak(state, l, [&] { floor_call(l); });
}

// As many texts came back through free_buf as the transport handed out.
bool all_back(benchmark::State &state, const Preloaded &t) {
  if (t.outstanding() == 0) return true;
  state.SkipWithError("the transport's texts were not all handed back once");
  return false;
}

void BM_list(benchmark::State &state, Kind k, std::size_t rows, Hand hand) {
  const Loaded &l = load(k, rows);
  Preloaded t(hand);
  t.on(bench::info(k).endpoint, &l.answer);
  const trov_handler *h = trov_get();
  OutBuf out(l.listing.size());
  const char *path = bench::info(k).path;
  auto call = [&] {
    return h->list(t.io(), kSettings, path, out.p(), out.cap());
  };
  if (call() != TROV_OK || l.listing != out.p()) {
    state.SkipWithError("the listing differs from the floor's");
    return;
  }
  const LoopMeter m;
  for (auto _ : state) benchmark::DoNotOptimize(call());
  const double ns = m.ns(state.iterations());
  state.counters["faults"] = m.faults(state.iterations());
  listing_counters(state, l, ns);
  state.counters["x_floor"] = ns / floor_ns(l);
  report_peak(state, l, call);
  all_back(state, t);
}

// ---------------------------------------------------------------------------
// Small answers: what one call costs beyond its listing.

struct Small {
  std::string account = bench::account_answer();
  std::string details = bench::details_answer();
  std::string create = bench::create_answer();
  bench::DirectAnswer direct = bench::directdl_answer(kDirectRows);
  std::string files = bench::listing_answer(Kind::files, kThreadFiles);
  std::size_t files_out = 0;
  std::string magnet = bench::magnet_link();
  std::string cfg_size;
  std::string cfg_episode;
  std::string entry_direct;
  std::string entry_details =
      R"({"name":"Big Buck Bunny.mp4","id":"aVkQ-7I5Zep9p2f0H2mjug"})";
};

// Filled in main before any benchmark runs, then only read (also by the
// threaded benchmarks).
const Small *g_small = nullptr;

void per_call(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations());
}

// The answer of one call must be as expected before it is timed.
bool check(benchmark::State &state, int rc, const char *out,
           const char *expect_prefix) {
  if (rc == TROV_OK && std::strncmp(out, expect_prefix, std::strlen(expect_prefix)) == 0)
    return true;
  char why[200];
  std::snprintf(why, sizeof why, "unexpected answer %d: %.120s", rc, out);
  state.SkipWithError(why);
  return false;
}

void BM_validate(benchmark::State &state, const char *settings) {
  Preloaded t;
  t.on("account/info", &g_small->account);
  const trov_handler *h = trov_get();
  OutBuf out(256);
  if (!check(state, h->validate(t.io(), settings, out.p(), out.cap()), out.p(),
             R"({"RuntimeType":"Premiumize","ID":")"))
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(h->validate(t.io(), settings, out.p(), out.cap()));
  per_call(state);
}

void BM_root(benchmark::State &state) {
  Preloaded t;
  const trov_handler *h = trov_get();
  OutBuf out(256);
  if (!check(state, h->list(t.io(), kSettings, nullptr, out.p(), out.cap()),
             out.p(), R"([{"name":"transfers")"))
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(h->list(t.io(), kSettings, nullptr, out.p(), out.cap()));
  per_call(state);
}

void BM_stream(benchmark::State &state, bool direct) {
  Preloaded t;
  t.on("item/details", &g_small->details);
  const trov_handler *h = trov_get();
  OutBuf out(1024);
  const char *entry = direct ? g_small->entry_direct.c_str()
                             : g_small->entry_details.c_str();
  if (!check(state, h->stream_url(t.io(), kSettings, entry, out.p(), out.cap()),
             out.p(), R"({"url":"https://cdn.example/)"))
    return;
  const unsigned long before = t.calls();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        h->stream_url(t.io(), kSettings, entry, out.p(), out.cap()));
  state.counters["requests_per_call"] =
      static_cast<double>(t.calls() - before) /
      static_cast<double>(state.iterations());
  per_call(state);
}

void BM_download(benchmark::State &state, bool by_episode) {
  Preloaded t;
  t.on("transfer/create", &g_small->create);
  t.on("transfer/directdl", &g_small->direct.body);
  const trov_handler *h = trov_get();
  OutBuf out(4096);
  const std::string &cfg = by_episode ? g_small->cfg_episode : g_small->cfg_size;
  const int rc = h->download(t.io(), kSettings, cfg.c_str(), out.p(), out.cap());
  if (!check(state, rc, out.p(), R"({"InstantURL":"https://cdn.example/dl/)"))
    return;
  const std::string &name =
      by_episode ? g_small->direct.last_name : g_small->direct.largest_name;
  if (std::strstr(out.p(), ("\"InstantName\":\"" + name + "\"").c_str()) == nullptr) {
    state.SkipWithError("the download chose another file");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        h->download(t.io(), kSettings, cfg.c_str(), out.p(), out.cap()));
  per_call(state);
  state.counters["rows"] = static_cast<double>(kDirectRows);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(g_small->direct.body.size()));
}

// The download over a transfer/directdl answer of a million rows: most of
// it is reading that answer, which is what its floor does.
constexpr std::size_t kLargeDirectRows = 1'000'000;

const bench::DirectAnswer &large_direct() {
  static const bench::DirectAnswer d = bench::directdl_answer(kLargeDirectRows);
  return d;
}

double g_directdl_floor_ns = 0;

void BM_floor_directdl(benchmark::State &state) {
  const std::string &body = large_direct().body;
  const LoopMeter m;
  for (auto _ : state) benchmark::DoNotOptimize(bench::floor_directdl(body));
  g_directdl_floor_ns = m.ns(state.iterations());
  state.counters["faults"] = m.faults(state.iterations());
  state.counters["answer_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["x_floor"] = 1.0;
}

void BM_download_directdl(benchmark::State &state, Hand hand) {
  const std::string &body = large_direct().body;
  Preloaded t(hand);
  t.on("transfer/create", &g_small->create);
  t.on("transfer/directdl", &body);
  const trov_handler *h = trov_get();
  OutBuf out(4096);
  auto call = [&] {
    return h->download(t.io(), kSettings, g_small->cfg_size.c_str(), out.p(),
                       out.cap());
  };
  const std::string expect =
      R"({"InstantURL":")" + bench::floor_directdl(body) + "\"";
  if (!check(state, call(), out.p(), expect.c_str())) return;
  const LoopMeter m;
  for (auto _ : state) benchmark::DoNotOptimize(call());
  const double ns = m.ns(state.iterations());
  state.counters["faults"] = m.faults(state.iterations());
  state.counters["answer_MB"] = static_cast<double>(body.size()) / 1e6;
  if (g_directdl_floor_ns > 0) state.counters["x_floor"] = ns / g_directdl_floor_ns;
  per_call(state);
  all_back(state, t);
}

// ---------------------------------------------------------------------------
// The pieces every listing leans on.

const std::vector<std::string> &names() {
  static const std::vector<std::string> v = bench::release_names(1'000);
  return v;
}

std::int64_t total_bytes(const std::vector<std::string> &v) {
  std::int64_t n = 0;
  for (const std::string &s : v) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_season_episode(benchmark::State &state) {
  const auto &v = names();
  int hits = 0;
  for (auto _ : state) {
    for (const std::string &s : v) {
      int season = 0, episode = 0;
      hits += lvpm_season_episode(s.c_str(), &season, &episode);
      benchmark::DoNotOptimize(episode);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes(v));
  state.counters["recognised"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations() * v.size());
}

void BM_percent_encode(benchmark::State &state) {
  std::vector<std::string> v = names();
  v.push_back(g_small->magnet);
  for (auto _ : state) {
    for (const std::string &s : v) {
      char *e = quarnel_percent_encode(s.c_str());
      benchmark::DoNotOptimize(e);
      std::free(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes(v));
}

void BM_json_str(benchmark::State &state) {
  const auto &v = names();
  lvpm_buf b{};
  for (auto _ : state) {
    for (const std::string &s : v) {
      b.n = 0;  // keep the block: the writer is measured, not the allocator
      if (lvpm_buf_json_str(&b, s.c_str()) != 0) std::abort();
      benchmark::DoNotOptimize(lvpm_buf_str(&b));
    }
  }
  lvpm_buf_free(&b);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(v.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes(v));
}

// ---------------------------------------------------------------------------
// Several host threads at once, each with its own transport.

enum class Op {
  validate,
  validate_new_id,
  files,
  stream_details,
  download,
  floor_validate
};

// The machine's own scaling, for comparison: what validate does at the
// least (yyjson reads the settings and the account/info answer, and the
// answer JSON is written), with nothing shared between threads.
int floor_validate(char *out, int cap) {
  const std::string &account = g_small->account;
  yyjson_doc *cfg = yyjson_read(kSettings, std::strlen(kSettings), 0);
  yyjson_doc *info = yyjson_read(account.data(), account.size(), 0);
  const char *id = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(cfg), "ID"));
  const char *status =
      yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(info), "status"));
  int rc = TROV_E_PROTOCOL;
  if (id != nullptr && status != nullptr && std::strcmp(status, "success") == 0 &&
      std::snprintf(out, static_cast<std::size_t>(cap),
                    R"({"RuntimeType":"Premiumize","ID":"%s"})", id) < cap)
    rc = TROV_OK;
  yyjson_doc_free(info);
  yyjson_doc_free(cfg);
  return rc;
}

void BM_threads(benchmark::State &state, Op op) {
  Preloaded t;
  t.on("account/info", &g_small->account);
  t.on("item/listall", &g_small->files);
  t.on("item/details", &g_small->details);
  t.on("transfer/create", &g_small->create);
  t.on("transfer/directdl", &g_small->direct.body);
  const trov_handler *h = trov_get();
  OutBuf out(g_small->files_out + 4096);
  auto call = [&]() -> int {
    switch (op) {
      case Op::validate:
        return h->validate(t.io(), kSettings, out.p(), out.cap());
      case Op::validate_new_id:
        return h->validate(t.io(), kSettingsNoId, out.p(), out.cap());
      case Op::files:
        return h->list(t.io(), kSettings, "files", out.p(), out.cap());
      case Op::stream_details:
        return h->stream_url(t.io(), kSettings, g_small->entry_details.c_str(),
                             out.p(), out.cap());
      case Op::download:
        return h->download(t.io(), kSettings, g_small->cfg_size.c_str(),
                           out.p(), out.cap());
      case Op::floor_validate:
        return floor_validate(out.p(), out.cap());
    }
    return TROV_E_PROTOCOL;
  };
  int bad = 0;
  for (auto _ : state) bad += call() != TROV_OK;
  if (bad != 0) state.SkipWithError("a call failed");
  per_call(state);
}

// ---------------------------------------------------------------------------

std::unique_ptr<Small> make_small() {
  auto s = std::make_unique<Small>();
  bench::Out o;
  bench::floor_listing(Kind::files, s->files, &o);
  s->files_out = o.size();
  // The first file's entry, with a direct link as the folder listing gives.
  s->entry_direct =
      R"({"name":"Big Buck Bunny.mp4","path":"Big Buck Bunny.mp4","folder":false,"size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug","locator":"https://cdn.example/dl/aVkQ-7I5Zep9p2f0H2mjug/Big%20Buck%20Bunny.mp4"})";
  s->cfg_size = R"({"Link":")" + s->magnet + R"(","FullSeason":false})";
  s->cfg_episode = R"({"Link":")" + s->magnet +
                   R"(","FullSeason":true,"Season":)" +
                   std::to_string(s->direct.last_season) + R"(,"Episode":)" +
                   std::to_string(s->direct.last_episode) + "}";
  return s;
}

void register_all() {
  using benchmark::RegisterBenchmark;
  for (Kind k : {Kind::files, Kind::folder, Kind::transfers}) {
    for (std::size_t n : kSizes) {
      const std::string tail = std::string(bench::info(k).name) + "/" + std::to_string(n);
      // Large answers take about a second a call; a few calls are enough.
      const double min_time = n >= 100'000 ? 1.0 : 0.3;
      RegisterBenchmark(("floor/" + tail).c_str(), BM_floor, k, n)
          ->Unit(benchmark::kMillisecond)->MinTime(min_time)->UseRealTime();
      RegisterBenchmark(("list/" + tail).c_str(), BM_list, k, n, Hand::lend)
          ->Unit(benchmark::kMillisecond)->MinTime(min_time)->UseRealTime();
      RegisterBenchmark(("list_copy/" + tail).c_str(), BM_list, k, n, Hand::copy)
          ->Unit(benchmark::kMillisecond)->MinTime(min_time)->UseRealTime();
    }
  }
  RegisterBenchmark("call/validate", BM_validate, kSettings)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("call/validate_new_id", BM_validate, kSettingsNoId)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("call/list_root", BM_root)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("call/stream_direct", BM_stream, true)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("call/stream_details", BM_stream, false)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("call/download_by_size", BM_download, false)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("call/download_by_episode", BM_download, true)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("floor/directdl/1000000", BM_floor_directdl)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  RegisterBenchmark("download/directdl/1000000", BM_download_directdl, Hand::lend)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  RegisterBenchmark("download_copy/directdl/1000000", BM_download_directdl, Hand::copy)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  RegisterBenchmark("piece/season_episode", BM_season_episode)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("piece/percent_encode", BM_percent_encode)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("piece/json_str", BM_json_str)->Unit(benchmark::kMicrosecond);
  const std::pair<const char *, Op> ops[] = {
      {"validate", Op::validate},
      {"validate_new_id", Op::validate_new_id},
      {"files_1000", Op::files},
      {"stream_details", Op::stream_details},
      {"download_by_size", Op::download},
      {"floor_validate", Op::floor_validate}};
  for (const auto &[name, op] : ops) {
    RegisterBenchmark((std::string("threads/") + name).c_str(), BM_threads, op)
        ->Threads(1)->Threads(2)->Threads(4)->Threads(8)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_counting = bench_alloc_active() != 0;
  if (!g_counting)
    std::fprintf(stderr, "heap accounting unavailable: no peak_MB figures\n");
  const std::unique_ptr<Small> small = make_small();
  g_small = small.get();
  lvpm_allow_writes(1);
  benchmark::AddCustomContext("heap_accounting", g_counting ? "yes" : "no");
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_loaded.reset();
  return 0;
}
