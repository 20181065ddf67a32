// The bank's web site for a manager without windows: only a web address reaches the desktop's opener,
// as its one argument and without a shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "presence/web_site_opener.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

TEST(WebSiteOpener, OnlyAbsoluteHttpAddressesAreOpened) {
  struct Case {
    std::string url;
    bool openable;
  } const cases[] = {
      {"https://bank.example/ukey", true},
      {"HTTP://bank.example", true},
      {"http://bank.example:8080/a?b=c&d=e#f", true},
      {"", false},
      {"file:///etc/passwd", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///etc", false},
      {"bank.example", false},
      {"https://bank.example/a b", false},
      {"https://bank.example/\n", false},
      {"https://bank.example/\x7f", false},
      {"https://" + std::string(3000, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::IsOpenableWebAddress(c.url), c.openable) << c.url;
  EXPECT_EQ(qx::StartDesktopOpener("file:///etc/passwd"), -1);
}

// The opener found through PATH gets the address as its one argument, unchanged.
TEST(WebSiteOpener, StartsTheDesktopOpenerWithTheAddressAlone) {
  qx::test::TempFolders folders;
  const std::string out = folders.root() + "/args";
  const std::string script = folders.root() + "/xdg-open";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out << "'\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  const char* oldPath = ::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (folders.root() + ":/usr/bin:/bin").c_str(), 1);
  const std::string url = "https://bank.example/a?x=1&y=$(id);z";
  const pid_t pid = qx::StartDesktopOpener(url);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1|" + url + "|");
}

}  // namespace
