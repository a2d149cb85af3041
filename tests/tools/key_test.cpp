// Tests of the key reader: a key file's text, and the sources a program
// asks in its order.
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
#include <vector>

#include "key_file.h"
#include "setup.h"

namespace lvpm_tool {
namespace {

TEST(KeyText, FirstLineWithoutMarkAndBlanks) {
  struct Case {
    std::string text;
    const char *key;  // null: refused
    const char *why;
  };
  const Case cases[] = {
      {"k3yk3yk3y\n", "k3yk3yk3y", ""},
      {"  k3yk3yk3y \r\nsecond line\n", "k3yk3yk3y", ""},
      {"\xEF\xBB\xBFk3yk3yk3y", "k3yk3yk3y", ""},
      {"\tk3y with inner blanks\t", "k3y with inner blanks", ""},
      {"\nk3yk3yk3y\n", nullptr, "F holds no key on its first line"},
      {"", nullptr, "F holds no key on its first line"},
      {"\xEF\xBB\xBF \r\n", nullptr, "F holds no key on its first line"},
      {std::string(4096, 'k'), "", ""},
      {std::string(4097, 'k'), nullptr, "F is longer than 4 KiB"},
      // /proc/self/environ: a NUL would cut the key to the first variable.
      {std::string("PATH=/usr/bin\0HOME=/root\0", 25), nullptr,
       "F holds a control character (a NUL byte) on its first line, which "
       "no key holds; put the key alone on that line"},
      {"k3y\x1b[2Jk3y\n", nullptr,
       "F holds a control character (byte 27) on its first line, which no "
       "key holds; put the key alone on that line"},
      {"k3y\tk3y", nullptr,
       "F holds a control character (byte 9) on its first line, which no "
       "key holds; put the key alone on that line"},
      {"k3yk3yk3y\n\0second\n", "k3yk3yk3y", ""},  // past the first line
  };
  for (const Case &c : cases) {
    std::string why;
    const auto key = key_in(c.text, "F", &why);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(why, c.why);
    } else {
      ASSERT_TRUE(key.has_value()) << c.text.substr(0, 40) << ": " << why;
      if (*c.key != '\0') {
        EXPECT_EQ(*key, c.key);
      }
    }
  }
}

// A scratch folder, the key variable unset while a test runs.
class KeySources : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lvpm-key-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char *env = std::getenv(kKeyEnv);
    if (env != nullptr) saved_env_ = env;
    unsetenv(kKeyEnv);
  }
  void TearDown() override {
    if (saved_env_) setenv(kKeyEnv, saved_env_->c_str(), 1);
    else unsetenv(kKeyEnv);
    for (const std::string &f : files_) unlink(f.c_str());
    for (const char *f : {"/fifo", "/sock", "/link", "/linked"})
      unlink((dir_ + f).c_str());
    rmdir((dir_ + "/folder").c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::string &name, const std::string &text,
                   mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  // The sources in the usual order: a named file, the variable, a kept
  // file.
  std::optional<Key> read(const std::string &named, const std::string &kept,
                          std::string *why, std::string *warning) {
    return read_key({{KeySource::kFile, named, "named"},
                     {KeySource::kEnv, "", "env"},
                     {KeySource::kKeptFile, kept, "kept"}},
                    "none", why, warning);
  }

  std::string dir_;
  std::vector<std::string> files_;
  std::optional<std::string> saved_env_;
};

TEST_F(KeySources, FirstSourceWithAKeyInOrder) {
  const std::string named = file("named", "namedkey1\n");
  const std::string kept = file("kept", "keptkey01\n");
  const std::string missing = dir_ + "/missing";
  const std::string empty = file("empty", "\n");
  struct Case {
    const char *env;  // null: unset
    std::string named, kept;
    const char *key;  // null: none
    const char *source_or_why;
  };
  const Case cases[] = {
      {" envkey01\n", named, kept, "namedkey1", "named"},
      {" envkey01\n", "", kept, "envkey01", "env"},
      {nullptr, named, kept, "namedkey1", "named"},
      {"  \t", named, kept, "namedkey1", "named"},  // blank: no key
      {"", "", kept, "keptkey01", "kept"},
      {nullptr, "", missing, nullptr, "none"},  // a kept file only if one lies there
      {nullptr, "", "", nullptr, "none"},
      // A named file that does not give a key is the failure: no fallback.
      {nullptr, missing, kept, nullptr, nullptr},
      {nullptr, empty, kept, nullptr, nullptr},
      {nullptr, dir_, kept, nullptr, nullptr},
      {nullptr, "", empty, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    if (c.env != nullptr) setenv(kKeyEnv, c.env, 1);
    else unsetenv(kKeyEnv);
    std::string why, warning;
    const auto key = read(c.named, c.kept, &why, &warning);
    const std::string what = std::string(c.env ? c.env : "(unset)") + " | " +
                             c.named + " | " + c.kept;
    if (c.key != nullptr) {
      ASSERT_TRUE(key.has_value()) << what << ": " << why;
      EXPECT_EQ(key->text, c.key) << what;
      EXPECT_EQ(key->source, c.source_or_why) << what;
    } else {
      EXPECT_FALSE(key.has_value()) << what;
      if (c.source_or_why != nullptr) EXPECT_EQ(why, c.source_or_why) << what;
      else EXPECT_FALSE(why.empty()) << what;
    }
  }
}

TEST_F(KeySources, FileFailuresNameTheFile) {
  const std::string missing = dir_ + "/missing";
  const std::string big = file("big", std::string(5000, 'k'));
  std::string why, warning;
  EXPECT_FALSE(read_key_file(missing, &why, &warning));
  EXPECT_EQ(why, "cannot read API key file " + missing + ": No such file or directory");
  EXPECT_FALSE(read_key_file(dir_, &why, &warning));
  EXPECT_EQ(why, "API key file " + dir_ + " is a directory, not a regular file");
  EXPECT_FALSE(read_key_file(big, &why, &warning));
  EXPECT_EQ(why, "API key file " + big + " is longer than 4 KiB");
}

TEST_F(KeySources, WarnsWhenOthersMayReadTheFile) {
  const std::string open = file("open", "openkey01\n", 0644);
  const std::string group = file("group", "groupkey1\n", 0640);
  const std::string own = file("own", "ownkey001\n", 0600);
  std::string why, warning;
  ASSERT_TRUE(read(open, "", &why, &warning));
  EXPECT_EQ(warning, "API key file " + open +
                         " can be read by group or others (chmod 600 " + open + ")");
  ASSERT_TRUE(read(group, "", &why, &warning));
  EXPECT_NE(warning.find("chmod 600"), std::string::npos);
  ASSERT_TRUE(read(own, "", &why, &warning));
  EXPECT_EQ(warning, "");
}

TEST_F(KeySources, OnlyARegularFileIsRead) {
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

TEST_F(KeySources, ANamedLinkIsFollowed) {
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file("key", "k3y-text\n").c_str(), link.c_str()), 0);
  std::string why, warning;
  EXPECT_EQ(read_key_file(link, &why, &warning), "k3y-text") << why;
}

TEST_F(KeySources, StoredKeyOnlyFromAPrivateFileAndFolder) {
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
}  // namespace lvpm_tool
