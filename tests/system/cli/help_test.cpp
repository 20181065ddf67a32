// Asking how a command works never runs it: "--help" or "-h" anywhere on the line of any program or
// sub-command prints the usage and changes nothing, against a key whose state, certificates and
// answers are compared before and after. An option a command does not know is refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bounded_run.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

const std::string kSource = qxtest::SourcePath();
const std::string kRsa = "QXUKEY-RSA";
const std::string kSm2 = "QXUKEY-SM2";
// A wrong PIN on standard input: a command that runs after all costs the key a try.
const std::string kWrongPins = "00000000\n11111111\n";

std::string Hex(size_t bytes, char digit = 'a') { return std::string(bytes * 2, digit); }

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One manager, one emulated key with certificates, and the files the command lines name, for the
// whole suite: every row runs against the same key.
class Help : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = StartSystem({{"k1", true}}).release();
    ASSERT_NE(env_, nullptr);
    fs::create_directories(In(""));
    fs::create_directories(Made(""));
    std::ofstream(In("cert.der"), std::ios::binary) << std::string(64, '\x30');
    std::ofstream(In("private.hex")) << Hex(32, '1');
    std::ofstream(In("key.hex")) << Hex(16, '2');
    std::ofstream(In("tx.xml")) << "<?xml version=\"1.0\"?><T><L>1</L></T>";
    std::ofstream(In("plain.txt")) << "80EE000000\nEND\n";
    ASSERT_EQ(qxtest::Run({Bin("qxukey-protect"), "write", In("plain.txt"), In("script.dat")}).exit, 0);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  static std::string In(const std::string& name) { return env_->Path("in/" + name); }
  static std::string Made(const std::string& name) { return env_->Path("made/" + name); }
  static std::string KeyFile() { return env_->Data() + "/emulator/k1.key"; }

  // What the key, the stores and the manager show.
  struct Snapshot {
    std::string keyFile, certs, list, containers, pinInfo, screen;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot Take() {
    return {ReadFile(KeyFile()),
            qxtest::Run({Bin("qxukey"), "certs", "--json"}).out,
            env_->Q({"list"}).out,
            env_->Q({"containers"}).out,
            env_->Q({"pin-info"}).out,
            qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out};
  }

  // Each row is checked for what is cheap to see at once: the key's state file, the files the
  // emulator keeps, that nothing was written and that the key is still plugged in. What a row changed
  // is then taken as the state, so that each fault is named once, by the row that made it.
  void ExpectUntouched(const std::string& row) {
    const std::string keyFile = ReadFile(KeyFile());
    const std::vector<std::string> stateFolder = Listing(env_->Data() + "/emulator");
    EXPECT_EQ(keyFile, keyFile_) << row << ": the key's state changed";
    EXPECT_EQ(stateFolder, stateFolder_) << row;
    EXPECT_TRUE(Listing(Made("")).empty()) << row << ": a file was written";
    EXPECT_TRUE(env_->Plugged("k1")) << row << ": the key was pulled out";
    keyFile_ = keyFile;
    stateFolder_ = stateFolder;
    for (const std::string& name : Listing(Made(""))) fs::remove_all(Made(name));
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    keyFile_ = ReadFile(KeyFile());
    stateFolder_ = Listing(env_->Data() + "/emulator");
    before_ = Take();
    ASSERT_NE(JsonField(before_.pinInfo, "tries_left"), "");
  }
  void TearDown() override {
    Snapshot after = Take();
    EXPECT_EQ(after.keyFile, before_.keyFile);
    EXPECT_EQ(after.certs, before_.certs);
    EXPECT_EQ(after.list, before_.list);
    EXPECT_EQ(after.containers, before_.containers);
    EXPECT_EQ(after.pinInfo, before_.pinInfo);
    EXPECT_EQ(after.screen, before_.screen);
  }

  static SystemEnv* env_;
  std::string keyFile_;
  std::vector<std::string> stateFolder_;
  Snapshot before_;
};

SystemEnv* Help::env_ = nullptr;

struct Row {
  std::vector<std::string> head;  // the program and its sub-command
  std::vector<std::string> tail;  // what the command works on
  std::string usage;              // a piece of the command's own usage
  std::string input = "";
};

std::vector<std::string> Words(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

TEST_F(Help, AnywhereOnTheLineOfEveryCommandPrintsTheUsageAndChangesNothing) {
  auto q = [](const std::string& command) {
    return std::vector<std::string>{Bin("qxukey"), "--timeout", "5000", command};
  };
  auto emu = [](const std::string& command) { return std::vector<std::string>{Bin("qxukey-emu"), command}; };
  auto protect = [](const std::string& command) { return std::vector<std::string>{Bin("qxukey-protect"), command}; };
  const std::string made = Made("x");
  const std::vector<Row> rows = {
      {q("hello"), {}, "qxukey [OPTIONS] hello"},
      {q("ping"), {}, "qxukey [OPTIONS] ping"},
      {q("list"), {}, "qxukey [OPTIONS] list"},
      {q("pin-info"), {}, "qxukey [OPTIONS] pin-info"},
      {q("verify-pin"), {"--pin-stdin"}, "qxukey [OPTIONS] verify-pin", kWrongPins},
      {q("change-pin"), {"--pin-stdin"}, "qxukey [OPTIONS] change-pin", kWrongPins},
      {q("create-container"), {kRsa}, "qxukey [OPTIONS] create-container"},
      {q("delete-container"), {kRsa}, "qxukey [OPTIONS] delete-container"},
      {q("containers"), {"--count"}, "qxukey [OPTIONS] containers"},
      {q("gen-rsa"), {kRsa, "--bits", "1024"}, "qxukey [OPTIONS] gen-rsa"},
      {q("export-rsa"), {kRsa, "--pem", made}, "qxukey [OPTIONS] export-rsa"},
      {q("write-cert"), {kRsa, "--in", In("cert.der")}, "qxukey [OPTIONS] write-cert"},
      {q("read-cert"), {kRsa, "--out", made}, "qxukey [OPTIONS] read-cert"},
      {q("rsa-encrypt"), {kRsa, "--hex", Hex(32), "--out", made}, "qxukey [OPTIONS] rsa-encrypt"},
      {q("rsa-decrypt"), {kRsa, "--hex", Hex(256), "--out", made}, "qxukey [OPTIONS] rsa-decrypt"},
      {q("rsa-verify"), {kRsa, "--hex", Hex(256), "--out", made}, "qxukey [OPTIONS] rsa-verify"},
      {q("sign"), {kRsa, "--hex", Hex(35), "--out", made}, "qxukey [OPTIONS] sign"},
      {q("gen-ecc"), {kSm2}, "qxukey [OPTIONS] gen-ecc"},
      {q("export-ecc"), {kSm2, "--pem", made}, "qxukey [OPTIONS] export-ecc"},
      {q("import-ecc"), {kSm2, "--x", Hex(32), "--y", Hex(32), "--private-file", In("private.hex")},
       "qxukey [OPTIONS] import-ecc"},
      {q("ecc-sign"), {kSm2, "--hex", Hex(32)}, "qxukey [OPTIONS] ecc-sign"},
      {q("ecc-verify"), {kSm2, "--digest", Hex(32), "--r", Hex(32), "--s", Hex(32)}, "qxukey [OPTIONS] ecc-verify"},
      {q("ecc-encrypt"), {kSm2, "--hex", Hex(16)}, "qxukey [OPTIONS] ecc-encrypt"},
      {q("ecc-decrypt"),
       {kSm2, "--x", Hex(32), "--y", Hex(32), "--digest", Hex(32), "--cipher", Hex(16), "--out", made},
       "qxukey [OPTIONS] ecc-decrypt"},
      {q("random"), {"16"}, "qxukey [OPTIONS] random"},
      {Words({q("reserve"), {"--session", "4242"}}), {}, "qxukey [OPTIONS] reserve"},
      {q("release"), {}, "qxukey [OPTIONS] release"},
      {q("show-transaction"), {"--in", In("tx.xml")}, "qxukey [OPTIONS] show-transaction"},
      {q("show-line"), {"HELLO", "--line", "1"}, "qxukey [OPTIONS] show-line"},
      {q("key-state"), {}, "qxukey [OPTIONS] key-state"},
      {q("key-record"), {"--flags", "1,2,3,4", "--container", kRsa, "--size", "16"}, "qxukey [OPTIONS] key-record"},
      {q("key-data"), {"--out", made}, "qxukey [OPTIONS] key-data"},
      {q("symmetric"), {"--key-file", In("key.hex"), "--hex", Hex(16)}, "qxukey [OPTIONS] symmetric"},
      {q("load-blocks"), {"0123456789ABCDEF"}, "qxukey [OPTIONS] load-blocks"},
      {q("instr52"), {}, "qxukey [OPTIONS] instr52"},
      {q("instr52-mode4"), {}, "qxukey [OPTIONS] instr52-mode4"},
      {q("instr0a"), {}, "qxukey [OPTIONS] instr0a"},
      {q("wait-idle"), {}, "qxukey [OPTIONS] wait-idle"},
      {q("wait-idle-data"), {}, "qxukey [OPTIONS] wait-idle-data"},
      {q("set-pin-cipher-key"), {kRsa, "--modulus-hex", Hex(128, 'c')}, "qxukey [OPTIONS] set-pin-cipher-key"},
      {q("raw"), {"05" + std::string(1078, '0')}, "qxukey [OPTIONS] raw"},
      {q("certs"), {"--store", "MY"}, "qxukey certs"},
      {q("browsers"), {"--unregister"}, "qxukey [OPTIONS] browsers"},
      {{Bin("qxukey")}, {"--json", "list"}, "Usage: qxukey"},
      {emu("create"), {"k9", "--label", "Nine", "--with-certs"}, "usage: qxukey-emu create"},
      {emu("serve"), {"k1"}, "usage: qxukey-emu serve"},
      {emu("plug"), {"k1"}, "usage: qxukey-emu plug"},
      {emu("unplug"), {"k1"}, "usage: qxukey-emu unplug"},
      {emu("keypad"), {"k1"}, "usage: qxukey-emu keypad", "12345678\n"},
      {emu("press"), {"k1", "confirm"}, "usage: qxukey-emu press"},
      {emu("screen"), {"k1", "--png", made}, "usage: qxukey-emu screen"},
      {emu("status"), {"k1"}, "usage: qxukey-emu status"},
      {protect("write"), {In("plain.txt"), made}, "usage: qxukey-protect write"},
      {protect("read"), {In("script.dat")}, "usage: qxukey-protect read"},
      {{Bin("qxukey-logrecv")}, {}, "usage: qxukey-logrecv"},
      {{Bin("QXUKeyMonitor")}, {}, "Usage: QXUKeyMonitor"},
      {{Bin("QXUKeyManager")}, {}, "Usage: QXUKeyManager"},
      {{Bin("QXUKeyManager")}, {"-Hide"}, "Usage: QXUKeyManager"},
      {{"/bin/bash", kSource + "/scripts/test"}, {"--quick"}, "scripts/test --quick"},
      {{"/bin/bash", kSource + "/scripts/run"}, {"--session"}, "scripts/run --session"},
      {{"/bin/bash", kSource + "/scripts/setup"}, {}, "scripts/setup"},
      {{"/usr/bin/python3", kSource + "/bench/run"}, {"--build", made}, "bench/run --build DIR"},
  };
  for (const Row& row : rows) {
    const std::vector<std::vector<std::string>> lines = {
        Words({row.head, row.tail, {"--help"}}),
        Words({row.head, row.tail, {"-h"}}),
        Words({row.head, {"--help"}, row.tail}),
    };
    for (const std::vector<std::string>& line : lines) {
      const std::string shown = Shown(line);
      SCOPED_TRACE(shown);
      Outcome o = RunBounded(line, env_->Path("."), row.input, std::chrono::seconds(60));
      EXPECT_FALSE(o.killed) << "still running: it did not take the usage for an answer";
      EXPECT_EQ(o.exit, 0) << o.err;
      EXPECT_NE(o.out.find(row.usage), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
      ExpectUntouched(shown);
    }
  }
}

TEST_F(Help, UnknownOptionsAreRefusedByName) {
  const std::string made = Made("x");
  struct Case {
    std::vector<std::string> line;
    std::string option;
  } cases[] = {
      {{Bin("qxukey"), "--bogus", "list"}, "--bogus"},
      {{Bin("qxukey"), "list", "--bogus"}, "--bogus"},
      {{Bin("qxukey"), "list", "--bits", "1024"}, "--bits"},  // an option of another command
      {{Bin("qxukey"), "create-container", kRsa, "--bogus"}, "--bogus"},
      {{Bin("qxukey"), "gen-rsa", kRsa, "--bitz=1024"}, "--bitz"},
      {{Bin("qxukey"), "certs", "--bogus"}, "--bogus"},
      {{Bin("qxukey"), "browsers", "--register", "--bogus"}, "--bogus"},
      {{Bin("qxukey-emu"), "--bogus"}, "--bogus"},
      {{Bin("qxukey-emu"), "create", "k9", "--bogus"}, "--bogus"},
      {{Bin("qxukey-emu"), "unplug", "k1", "--json"}, "--json"},  // an option of another command
      {{Bin("qxukey-emu"), "screen", "k1", "--png", made, "-x"}, "-x"},
      {{Bin("qxukey-protect"), "--bogus"}, "--bogus"},
      {{Bin("qxukey-protect"), "write", In("plain.txt"), made, "--bogus"}, "--bogus"},
      {{Bin("qxukey-protect"), "read", In("script.dat"), "--legacy"}, "--legacy"},
      {{Bin("qxukey-logrecv"), "--bogus"}, "--bogus"},
      {{Bin("QXUKeyMonitor"), "--bogus"}, "--bogus"},
      {{Bin("QXUKeyManager"), "--bogus"}, "--bogus"},
      {{Bin("QXUKeyManager"), "-Hide", "--hide"}, "--hide"},
      {{"/bin/bash", kSource + "/scripts/test", "--bogus"}, "--bogus"},
      {{"/bin/bash", kSource + "/scripts/run", "--bogus"}, "--bogus"},
      {{"/bin/bash", kSource + "/scripts/setup", "--bogus"}, "--bogus"},
      {{"/usr/bin/python3", kSource + "/bench/run", "--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    const std::string shown = Shown(c.line);
    SCOPED_TRACE(shown);
    Outcome o = RunBounded(c.line, env_->Path("."), kWrongPins, std::chrono::seconds(60));
    EXPECT_FALSE(o.killed);
    EXPECT_EQ(o.exit, 2) << o.err;
    EXPECT_NE(o.err.find(c.option), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    ExpectUntouched(shown);
  }
}

}  // namespace
