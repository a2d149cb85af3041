// Tests of the key reader: a key file's text, and the sources a program
// asks in its order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The sources in lvpm's order: the variable, a named file, a kept file.
  std::optional<Key> read(const std::string &named, const std::string &kept,
                          std::string *why, std::string *warning) {
    return read_key({{KeySource::kEnv, "", "env"},
                     {KeySource::kFile, named, "named"},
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
      {" envkey01\n", named, kept, "envkey01", "env"},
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
  EXPECT_EQ(why, "API key file " + dir_ + " is a directory");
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

}  // namespace
}  // namespace lvpm_tool
