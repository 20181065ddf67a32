#pragma once
// The dispatcher over an emulated key in-process, with a count of the reports written to the key
// (to tell whether a request sent it anything) and the clients' requests sent as a given process.
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker/dispatcher.h"
#include "client/request.h"
#include "tests/unit/keys/key_emu_support.h"

namespace qx::test {

// Counts the reports written to the keys it opens, to tell whether a request sent anything.
class ReportCounter : public hid::IBackend {
 public:
  explicit ReportCounter(hid::IBackend& inner) : inner_(inner) {}
  bool Enumerate(std::vector<hid::DeviceInfo>& out) override { return inner_.Enumerate(out); }
  std::unique_ptr<hid::IDevice> Open(const std::string& path) override {
    std::unique_ptr<hid::IDevice> device = inner_.Open(path);
    if (!device) return nullptr;
    return std::make_unique<Counted>(std::move(device), written_);
  }
  size_t written() const { return written_.load(); }

 private:
  class Counted : public hid::IDevice {
   public:
    Counted(std::unique_ptr<hid::IDevice> inner, std::atomic<size_t>& written)
        : inner_(std::move(inner)), written_(written) {}
    size_t FeatureReportLength() const override { return inner_->FeatureReportLength(); }
    bool SetFeature(const uint8_t* report, size_t len) override {
      ++written_;
      return inner_->SetFeature(report, len);
    }
    bool GetFeature(uint8_t* report, size_t len) override { return inner_->GetFeature(report, len); }

   private:
    std::unique_ptr<hid::IDevice> inner_;
    std::atomic<size_t>& written_;
  };
  hid::IBackend& inner_;
  std::atomic<size_t> written_{0};
};

class DispatcherEmulatedTest : public EmuKeyFixture {
 protected:
  DispatcherEmulatedTest() : countingScope_(*services_, &counting_), reports_(backend_), reportsScope_(&reports_) {
    keys_.AddKey(path_.c_str());
  }

  // Sends the request through the dispatcher, as sender sent it, and returns the answer record.
  std::vector<uint8_t> Call(client::Request req, const ClientId& sender = ClientId{}) {
    std::vector<uint8_t>& b = req.bytes();
    const char cls[] = "QXUKEY_CLIENT_WND42_t";
    std::memcpy(b.data() + 16, cls, sizeof cls);
    std::vector<uint8_t> answer;
    uint32_t result = 99;
    CDispatcher d(keys_, 1, [&](const std::string&, uint32_t r, uint32_t, const uint8_t* data, uint32_t n) {
      result = r;
      answer.assign(data, data + n);
    });
    d.Dispatch(b.data(), b.size(), sender);
    EXPECT_EQ(result, rec::kDispatchRan);
    return answer;
  }
  static Status StatusOf(const std::vector<uint8_t>& a) {
    Status st = 0xFFFFFFFF;
    if (a.size() >= 544) std::memcpy(&st, a.data() + 540, 4);
    return st;
  }

  // What the key keeps, as its state file holds it.
  std::string StateText() const {
    std::ifstream in(dir_ + "/keyops.key", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScriptedUi counting_;
  ScopedUi countingScope_;
  ReportCounter reports_;
  ScopedBackend reportsScope_;
  CKeyList keys_{CKeyList::BuildingWith(services_)};
};

}  // namespace qx::test
