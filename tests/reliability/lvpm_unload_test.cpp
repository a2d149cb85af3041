// The plug-in loaded and unloaded again and again while the host's threads
// live on: the texts those threads hold (last answer, last error, redaction
// buffer) go with each unload, and a thread that ends after the last unload
// runs into neither freed memory nor unmapped code.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The sanitizer runtimes keep their own heap; they report its size through
// this entry of their allocator interface (its header does not come with
// every compiler).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "quarnel-io.h"
#include "support/fixtures.h"
#include "trov.h"

namespace {

using lvpm_test::kSettings;
constexpr int kThreads = 8;
constexpr int kCycles = 20;

// Bytes the process holds on the heap now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A listing answer of about 100 KB, so each thread's last answer is large.
const std::string &files_answer() {
  static const std::string body = [] {
    std::string b = R"({"status":"success","files":[)";
    for (int i = 0; i < 1500; ++i) {
      if (i != 0) b += ',';
      b += R"({"id":"i)" + std::to_string(i) + R"(","path":"Show/)" +
           std::string(20, 'x') + std::to_string(i) + R"(.mkv","size":1})";
    }
    return b + "]}";
  }();
  return body;
}

char *dup(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int get(void *, const char *, char **out_body, long *code, char **) {
  *out_body = dup(files_answer());
  *code = 200;
  return *out_body != nullptr ? 0 : -1;
}
int post(void *, const char *, const char *, const char *, char **out_body,
         long *code, char **) {
  *out_body = dup(R"({"status":"error","message":"no"})");
  *code = 200;
  return *out_body != nullptr ? 0 : -1;
}
void give_back(void *, void *p) { std::free(p); }

const quarnel_io kIo = {nullptr, get, post, give_back};

// The host's threads: each waits for a round, runs one listing and one
// redaction through the library loaded for that round, and reports back.
class Workers {
 public:
  Workers() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Workers() { stop(); }

  // One round through lib; returns how many threads saw what they should.
  int round(void *lib) {
    std::unique_lock<std::mutex> l(m_);
    lib_ = lib;
    good_ = 0;
    done_ = 0;
    ++gen_;
    cv_.notify_all();
    cv_.wait(l, [this] { return done_ == kThreads; });
    return good_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  static bool use(void *lib) {
    using get_fn = const trov_handler *(*)();
    using redact_fn = const char *(*)(const char *);
    using text_fn = const char *(*)();
    auto trov = reinterpret_cast<get_fn>(dlsym(lib, "trov_get"));
    auto redact = reinterpret_cast<redact_fn>(dlsym(lib, "lvpm_redact"));
    auto result = reinterpret_cast<text_fn>(dlsym(lib, "lvpm_result_json"));
    if (trov == nullptr || redact == nullptr || result == nullptr) return false;
    // Fetch mode: the whole answer stays in the thread's result slot.
    const int rc = trov()->list(&kIo, kSettings, "files", nullptr, 0);
    const char *r = redact("https://h/x?apikey=secret");
    return rc == TROV_E_BUFFER && std::strlen(result()) > 100000 &&
           std::strcmp(r, "https://h/x?apikey=***") == 0;
  }

  void run() {
    long seen = 0;
    for (;;) {
      void *lib = nullptr;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return quit_ || gen_ != seen; });
        if (quit_) return;
        seen = gen_;
        lib = lib_;
      }
      const bool ok = use(lib);
      std::lock_guard<std::mutex> l(m_);
      good_ += ok ? 1 : 0;
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  void *lib_ = nullptr;
  long gen_ = 0;
  int done_ = 0;
  int good_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

int cycle(Workers &w) {
  void *lib = dlopen(LVPM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    ADD_FAILURE() << dlerror();
    return 0;
  }
  const int good = w.round(lib);
  EXPECT_EQ(dlclose(lib), 0);
  return good;
}

TEST(Unload, FreesTheTextsOfThreadsThatLiveOn) {
  Workers w;
  // The first rounds leave what the loader and the threads keep for good.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(cycle(w), kThreads);
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kCycles; ++i) ASSERT_EQ(cycle(w), kThreads) << i;
  const std::size_t after = heap_in_use();
  // Kept texts would grow the heap by about kThreads * kCycles * 100 KB.
  EXPECT_LT(after, before + 1024 * 1024)
      << "heap grew from " << before << " to " << after << " bytes";
  // The threads end with the library unloaded.
  w.stop();
}

}  // namespace
