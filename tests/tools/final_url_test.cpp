// Where a link leads: its redirects followed with HEAD requests against a
// small server on loopback that this test starts and stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_io.h"

namespace lvpm_tool {
namespace {

// Answers each request with the status and Location the path is given
// (200 when none), then closes; counts the methods it saw.
class Server {
 public:
  explicit Server(std::map<std::string, std::string> redirects)
      : redirects_(std::move(redirects)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      for (ssize_t n; req.find("\r\n\r\n") == std::string::npos &&
                      (n = read(c, buf, sizeof buf)) > 0;)
        req.append(buf, static_cast<std::size_t>(n));
      const std::string method = req.substr(0, req.find(' '));
      const std::size_t p = req.find(' ') + 1;
      const std::string path = req.substr(p, req.find(' ', p) - p);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(method + " " + path);
      }
      const auto r = redirects_.find(path);
      const std::string answer =
          r == redirects_.end()
              ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              : "HTTP/1.1 302 Found\r\nLocation: " + r->second +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      const ssize_t sent = write(c, answer.data(), answer.size());
      (void)sent;  // a client that went away needs no answer
      close(c);
    }
  }

  std::map<std::string, std::string> redirects_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// The host's own rule for each address: here, nothing under /private.
std::string refuse_private(const std::string &next) {
  return next.find("/private") != std::string::npos ? "private" : "";
}

TEST(FinalUrl, RedirectsFollowedWithHeadAndEveryHopChecked) {
  Server s({{"/a", "/b"},
            {"/b", "/c"},
            {"/to-private", "/private/x"},
            {"/to-file", "file:///etc/hostname"},
            {"/loop", "/loop"}});
  CurlGlobal g;
  CurlTransport t(CurlOptions{});
  const std::vector<std::string> urls = {s.url("/a"), s.url("/to-private"),
                                         s.url("/to-file"), s.url("/loop"),
                                         s.url("/plain")};
  std::vector<std::string> whys;
  const auto leads = t.final_urls(urls, refuse_private, &whys, 3);
  ASSERT_EQ(leads.size(), urls.size());
  ASSERT_TRUE(leads[0]);
  EXPECT_EQ(*leads[0], s.url("/c"));
  EXPECT_FALSE(leads[1]);
  EXPECT_EQ(whys[1], "private");
  EXPECT_FALSE(leads[2]);
  EXPECT_NE(whys[2].find("file: URL refused"), std::string::npos) << whys[2];
  EXPECT_FALSE(leads[3]);
  EXPECT_NE(whys[3].find("more than 5 redirects"), std::string::npos) << whys[3];
  ASSERT_TRUE(leads[4]);
  EXPECT_EQ(*leads[4], s.url("/plain"));
  for (const std::string &r : s.seen()) {
    EXPECT_EQ(r.rfind("HEAD ", 0), 0u) << r;  // never a body
    EXPECT_EQ(r.find("/private"), std::string::npos) << r;  // refused unasked
  }
}

}  // namespace
}  // namespace lvpm_tool
