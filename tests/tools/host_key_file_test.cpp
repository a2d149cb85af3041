// Key files: only a regular file is read, and the key lvpm login kept only
// from a file and folder that are the user's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "key_file.h"

namespace {

using lvpm_tool::KeyFile;
using lvpm_tool::read_key_file;

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-key-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    const std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  std::string file(const std::string &name, const std::string &text,
                   mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(KeyFiles, OnlyARegularFileIsRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir_ + "/sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  const struct {
    std::string path, why;
  } cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {sock, "is a socket, not a regular file"},
      {"/dev/zero", "is a device, not a regular file"},
      {dir_, "is a directory, not a regular file"},
  };
  for (const auto &c : cases) {
    std::string why, warning;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_key_file(c.path, &why, &warning));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(why, "API key file " + c.path + " " + c.why);
  }
  close(fd);
  std::string why, warning;
  EXPECT_EQ(read_key_file(file("key", "k3y-text\n"), &why, &warning), "k3y-text");
  EXPECT_EQ(warning, "");
}

TEST_F(KeyFiles, ANamedLinkIsFollowed) {
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file("key", "k3y-text\n").c_str(), link.c_str()), 0);
  std::string why, warning;
  EXPECT_EQ(read_key_file(link, &why, &warning), "k3y-text") << why;
}

TEST_F(KeyFiles, StoredKeyOnlyFromAPrivateFileAndFolder) {
  std::string why, warning;
  const std::string key = file("api-key", "k3y-text\n");
  EXPECT_EQ(read_key_file(key, &why, &warning, KeyFile::kStored), "k3y-text")
      << why;

  // As ssh asks of ~/.ssh: writable by nobody else, checked at every read.
  const struct {
    const char *what;
    mode_t dir_mode, file_mode;
    std::string why;
  } cases[] = {
      {"group-writable folder", 0770, 0600,
       "the folder " + dir_ + " can be written by group or others, so the key "
       "in it may not be yours (fix it with chmod go-w " + dir_},
      {"world-writable folder", 0707, 0600, "chmod go-w " + dir_},
      {"group-writable file", 0700, 0620,
       "the kept API key " + key + " can be written by group or others"},
      {"world-writable file", 0700, 0602, "chmod go-w " + key},
  };
  for (const auto &c : cases) {
    chmod(dir_.c_str(), c.dir_mode);
    chmod(key.c_str(), c.file_mode);
    EXPECT_FALSE(read_key_file(key, &why, &warning, KeyFile::kStored)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    // A key named for one run is the user's own choice.
    EXPECT_EQ(read_key_file(key, &why, &warning), "k3y-text") << c.what;
  }
  chmod(dir_.c_str(), 0700);
  chmod(key.c_str(), 0600);

  const std::string link = dir_ + "/linked";
  ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
  EXPECT_FALSE(read_key_file(link, &why, &warning, KeyFile::kStored));
  EXPECT_EQ(why, "the kept API key " + link + " is a symbolic link, not a regular file");

  if (geteuid() == 0) {  // only root can give a file away
    const struct {
      std::string path, what;
    } given[] = {{key, "the kept API key " + key}, {dir_, "the folder " + dir_}};
    for (const auto &g : given) {
      ASSERT_EQ(chown(g.path.c_str(), 65534, 65534), 0);
      EXPECT_FALSE(read_key_file(key, &why, &warning, KeyFile::kStored));
      EXPECT_EQ(why, g.what + " belongs to another user; remove it and run "
                              "lvpm login again");
      ASSERT_EQ(chown(g.path.c_str(), 0, 0), 0);
    }
  }
}

}  // namespace
