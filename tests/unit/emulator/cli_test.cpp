// qxukey-emu as a person uses it: exit codes, errors on stderr, results on stdout.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "key_host.h"
#include "tests/paths/test_paths.h"

using namespace qxtest;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QXUKEY_DATA_DIR", data_.path().c_str(), 1);
    ::setenv("QXUKEY_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("QXUKEY_KEYS", (qxtest::SourcePath() + "/config/qxukey-keys.ini").c_str(), 1);
  }
  Outcome Emu(const std::string& args, const std::string& input = "") {
    std::string in = data_.File("stdin"), out = data_.File("stdout"), err = data_.File("stderr");
    std::ofstream(in) << input;
    std::string cmd = qxtest::BinPath() + "/qxukey-emu " + args + " <" + in + " >" + out + " 2>" + err;
    Outcome r;
    int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
  }
  TempDir data_;
  TempDir runtime_;
};

}  // namespace

TEST_F(Cli, CreateStatusAndRefusalsHaveTheirExitCodes) {
  Outcome r = Emu("create bob --label Bob --pin", "24681357\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("/emulator/bob.key"), std::string::npos);
  r = Emu("status bob --json");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"label\":\"Bob\""), std::string::npos);
  EXPECT_NE(r.out.find("\"changed_from_manager\":true"), std::string::npos);
  EXPECT_NE(r.out.find("\"plugged\":false"), std::string::npos);
  EXPECT_EQ(r.out.find("24681357"), std::string::npos);

  struct Case {
    const char* args;
    int code;
    const char* inError;
  } cases[] = {
      {"create bob", 1, "already exists"},
      {"create bad/name", 2, "key name"},
      {"create x --pin --factory-pin", 2, "exclude"},
      {"keypad bob 12345678", 2, "never taken from the command line"},
      {"press bob sideways", 2, "confirm, cancel, up or down"},
      {"press bob confirm", 3, "no emulator server"},
      {"screen bob --text", 3, "no emulator server"},
      {"status nobody", 4, "nobody.key"},
      {"frobnicate", 2, "unknown command"},
  };
  for (const Case& c : cases) {
    r = Emu(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  for (const char* verb : {"create", "serve", "plug", "unplug", "keypad", "press", "screen", "status"}) {
    r = Emu(std::string(verb) + " --help");
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_NE(r.out.find("usage: qxukey-emu"), std::string::npos) << verb;
  }
}

TEST_F(Cli, DamagedStateFileIsNamed) {
  ASSERT_EQ(Emu("create carol").code, 0);
  std::string path = data_.path() + "/emulator/carol.key";
  std::ofstream(path, std::ios::app) << "x";
  Outcome r = Emu("status carol");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
}
