// qxukey-protect as its users run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProtectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxukey-protect-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Runs the program with the shipped keys; stdout and stderr are kept apart.
  Result Run(const std::string& args, const std::string& env = "") const {
    std::string cmd = "env QXUKEY_KEYS=" QXUKEY_SOURCE_DIR "/config/qxukey-keys.ini " + env + " " QXUKEY_BIN_DIR
                      "/qxukey-protect " + args + " >" + Path("out") + " 2>" + Path("err");
    Result r;
    int status = std::system(cmd.c_str());
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(Path("out"));
    r.err = Slurp(Path("err"));
    return r;
  }

  std::string dir_;
};

TEST_F(ProtectProgram, WritesAndReadsBothLayouts) {
  const std::string text = "# reset\r\n00A40000023F00\n80EE000000\nEND\n";
  std::string in = Write("plain.txt", text);
  for (const char* layout : {"", "--legacy "}) {
    SCOPED_TRACE(layout);
    Result w = Run(std::string("write ") + layout + in + " " + Path("s.dat"));
    ASSERT_EQ(w.exit, 0) << w.err;
    EXPECT_NE(Slurp(Path("s.dat")), text) << "the file is not the plain text";
    Result r = Run("read " + Path("s.dat"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProtectProgram, AnsiTextIsPrintedAsUtf8) {
  Run("write " + Write("gbk.txt", "\xD6\xD8\xD6\xC3\n") + " " + Path("g.dat"));
  EXPECT_EQ(Run("read " + Path("g.dat")).out, "重置\n");
}

TEST_F(ProtectProgram, ErrorsAreClearAndGoToStandardError) {
  std::string good = Write("plain.txt", "80EE000000\nEND\n");
  ASSERT_EQ(Run("write " + good + " " + Path("s.dat")).exit, 0);
  std::string damaged = Slurp(Path("s.dat"));
  damaged[20] ^= 1;  // inside the stored digest
  Write("damaged.dat", damaged);

  struct Case {
    std::string args;
    std::string env;
    int exit;
    std::string inError;
  } cases[] = {
      {"read " + Path("damaged.dat"), "", 1, "HashValue Not Match"},
      {"read " + Path("missing.dat"), "", 1, "missing.dat"},
      {"write " + Path("missing.txt") + " " + Path("x.dat"), "", 1, "missing.txt"},
      {"write " + good + " " + Path("no/such/dir/x.dat"), "", 1, "x.dat"},
      {"write " + good + " " + Path("x.dat"), "QXUKEY_KEYS=" + Path("nokeys.ini"), 1, "key settings"},
      {"write " + good, "", 2, "usage"},
      {"read", "", 2, "usage"},
      {"frobnicate", "", 2, "unknown command"},
      {"", "", 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args, c.env);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProtectProgram, HelpGoesToStandardOutput) {
  Result r = Run("--help");
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("qxukey-protect write [--legacy] IN OUT"), std::string::npos);
}

}  // namespace
