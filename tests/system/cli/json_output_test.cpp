// What scripts read: with --json every program prints one JSON object, names in snake_case, and an
// algorithm by name with its number beside it; answers and failures alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "bounded_run.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every fault of the object's names, with where it stands.
void CheckNames(const Json& v, const std::string& at, std::vector<std::string>& faults) {
  static const std::regex kSnake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) CheckNames(v[i], at + "[" + std::to_string(i) + "]", faults);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    if (!std::regex_match(name, kSnake)) faults.push_back(at + "." + name + " is not snake_case");
    const bool algorithm = name == "algorithm" || name.ends_with("_algorithm");
    if (algorithm && (!it->is_string() || !v.contains(name + "_id") || !v[name + "_id"].is_number_unsigned()))
      faults.push_back(at + "." + name + " is not a name beside its number " + name + "_id");
    if (name.ends_with("algorithm_id") && !v.contains(name.substr(0, name.size() - 3)))
      faults.push_back(at + "." + name + " has no name beside it");
    CheckNames(*it, at + "." + name, faults);
  }
}

class JsonOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = StartSystem({{"k1", true}}).release();
    ASSERT_NE(env_, nullptr);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(env_, nullptr); }
  static SystemEnv* env_;
};

SystemEnv* JsonOutput::env_ = nullptr;

TEST_F(JsonOutput, EveryProgramPrintsOneSnakeCaseObject) {
  const std::string nowhere = env_->Path("no-manager");
  fs::create_directories(nowhere);
  fs::permissions(nowhere, fs::perms::owner_all, fs::perm_options::replace);
  auto q = [](std::vector<std::string> args) {
    args.insert(args.begin(), {Bin("qxukey"), "--json"});
    return args;
  };
  const std::string record = "01" + std::string(539 * 2, '0');
  struct Case {
    std::vector<std::string> line;
    int exit;
    std::vector<std::string> fields;  // some of what the object must hold
    std::string input = "";
    std::string runtime = "";  // another runtime folder: no manager there
  } cases[] = {
      {q({"hello"}), 0, {"token"}},
      {q({"ping"}), 0, {"length", "reply"}},
      {q({"list"}), 0, {"count", "keys", "key_id", "serial"}},
      {q({"pin-info"}), 0, {"pin_info", "tries_left", "factory_pin"}},
      {q({"containers"}), 0, {"count", "containers", "signature_algorithm", "exchange_algorithm_id"}},
      {q({"containers", "--index", "1"}), 0, {"name", "signature_algorithm"}},
      {q({"export-rsa", "QXUKEY-RSA"}), 0, {"bits", "modulus", "exponent"}},
      {q({"export-ecc", "QXUKEY-SM2"}), 0, {"bits", "x", "y"}},
      {q({"read-cert", "QXUKEY-SM2"}), 0, {"certificate"}},
      {q({"random", "8"}), 0, {"random"}},
      {q({"key-state"}), 0, {"state"}},
      {q({"--pin-stdin", "verify-pin"}), 0, {"status"}, std::string(kTestPin) + "\n"},
      {q({"raw", record}), 0, {"dispatch", "status", "answer"}},
      {q({"random", "33"}), 1, {"error", "exit", "dispatch", "status"}},
      {q({"--key", KeyId("nothere"), "pin-info"}), 5, {"error", "exit", "dispatch"}},
      {q({"hello"}), 3, {"error", "exit"}, "", nowhere},
      {{Bin("qxukey"), "certs", "--json"}, 0, {"count", "certificates", "common_name", "key_spec_name"}},
      {{Bin("qxukey-emu"), "status", "k1", "--json"}, 0,
       {"device_path", "label_hex", "tries_left", "changed_from_manager", "buttons_armed", "algorithm_id"}},
      {{Bin("qxukey-emu"), "--state", env_->Data() + "/emulator", "status", "k1", "--json"}, 0,
       {"plugged", "key_present", "certificate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.line));
    if (!c.runtime.empty()) ::setenv("QXUKEY_RUNTIME_DIR", c.runtime.c_str(), 1);
    const Outcome o = RunBounded(c.line, env_->Path("."), c.input, std::chrono::seconds(kReadinessSeconds));
    ::setenv("QXUKEY_RUNTIME_DIR", env_->Runtime().c_str(), 1);
    EXPECT_EQ(o.exit, c.exit) << o.err;
    ASSERT_TRUE(o.out.ends_with("}\n") && std::count(o.out.begin(), o.out.end(), '\n') == 1) << o.out;
    const Json v = Json::parse(o.out, nullptr, false);
    ASSERT_TRUE(v.is_object()) << o.out;
    std::vector<std::string> faults;
    CheckNames(v, "", faults);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    for (const std::string& f : c.fields) EXPECT_NE(JsonField(o.out, f), "") << f << " missing: " << o.out;
  }
}

TEST_F(JsonOutput, AlgorithmsAreNamedBesideTheirNumbers) {
  Json containers = Json::parse(qxtest::Run({Bin("qxukey"), "--json", "containers"}).out, nullptr, false);
  Json status = Json::parse(qxtest::Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out, nullptr, false);
  ASSERT_TRUE(containers.is_object() && status.is_object());
  Json& rsa = containers["containers"][0];
  Json& sm2 = containers["containers"][1];
  Json& keyRsa = status["containers"][0]["signature"];
  Json& keySm2 = status["containers"][1]["signature"];
  struct Case {
    const char* where;
    Json name, id;
    std::string pattern;  // the manager may not know an RSA pair's size
    unsigned number;
  } cases[] = {
      {"qxukey RSA signature", rsa["signature_algorithm"], rsa["signature_algorithm_id"], "RSA(-2048)? signature",
       0x2400},
      {"qxukey RSA exchange", rsa["exchange_algorithm"], rsa["exchange_algorithm_id"], "RSA(-2048)? exchange", 0xA400},
      {"qxukey SM2 signature", sm2["signature_algorithm"], sm2["signature_algorithm_id"], "SM2 signature", 0x3E00},
      {"qxukey no pair", sm2["exchange_algorithm"], sm2["exchange_algorithm_id"], "none", 0},
      {"emulator RSA", keyRsa["algorithm"], keyRsa["algorithm_id"], "RSA-2048 signature", 0x2400},
      {"emulator SM2", keySm2["algorithm"], keySm2["algorithm_id"], "SM2 signature", 0x3E00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(c.name.is_string()) << c.name;
    EXPECT_TRUE(std::regex_match(c.name.get<std::string>(), std::regex(c.pattern))) << c.name;
    EXPECT_EQ(c.id, c.number);
  }
}

}  // namespace
