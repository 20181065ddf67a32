// The virtual bus and the control socket of the emulator's server, over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "emulator/bus_server.h"
#include "key_host.h"

using namespace qxtest;

namespace {

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ByteBuffer Call(int fd, const ByteBuffer& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
  ByteBuffer in(1024);
  ssize_t n = ::recv(fd, in.data(), in.size(), 0);
  in.resize(n > 0 ? size_t(n) : 0);
  return in;
}

// One report of a command frame that fits in a single report.
ByteBuffer SetFeature(const ByteBuffer& command) {
  ByteBuffer r(1 + 65, 0);
  r[0] = qx::emu::kBusSetFeature;
  r[1] = 3;
  r[3] = 0x0C;
  r[5] = r[7] = uint8_t(command.size() + 3);
  r[9] = 0xA1;
  r[11] = uint8_t(command.size());
  std::copy(command.begin(), command.end(), r.begin() + 12);
  return r;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(qx::emu::VirtualKey::Create(state_.File("bus1.key"), {}, Settings(), error)) << error;
    server_ = std::make_unique<qx::emu::BusServer>(state_.path(), runtime_.path(), Settings());
    ASSERT_TRUE(server_->Start(error)) << error;
    ASSERT_TRUE(server_->Plug("bus1", error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string Control(const std::string& request, bool& ok) {
    std::string reply;
    bool reached = false;
    ok = qx::emu::ControlRequest(runtime_.path(), request, reply, reached);
    EXPECT_TRUE(reached);
    return reply;
  }
  TempDir state_;
  TempDir runtime_;
  std::unique_ptr<qx::emu::BusServer> server_;
  std::thread thread_;
};

}  // namespace

TEST_F(ServerFixture, ServesReportsAndKeypadAndDropsConnectionsWhenPulled) {
  const std::string path = runtime_.path() + "/hidbus/bus1.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  int fd = Connect(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Call(fd, {qx::emu::kBusInfo}), Hex("00250934124100"));

  EXPECT_EQ(Call(fd, SetFeature(Hex("8084000008"))), Hex("00"));
  ByteBuffer answer = Call(fd, {qx::emu::kBusGetFeature, 3});
  ASSERT_EQ(answer.size(), 66u);
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(answer[2], 14);  // A1, length, 8 bytes, status word, trailing byte
  EXPECT_EQ(ByteBuffer(answer.begin() + 9 + 11, answer.begin() + 9 + 13), Hex("9000"));
  // A report of the wrong length is refused with a non-zero status byte.
  EXPECT_EQ(Call(fd, {qx::emu::kBusSetFeature, 3, 0}), Hex("01"));

  // PIN on the keypad: busy until typed through the control socket.
  EXPECT_EQ(Call(fd, SetFeature(Hex("00200001"))), Hex("00"));
  EXPECT_EQ(Call(fd, {qx::emu::kBusGetFeature, 3})[3], 0xFF);
  bool ok = false;
  Control("press bus1 confirm", ok);
  EXPECT_FALSE(ok);
  Control("keypad bus1 " + Settings().factoryPin, ok);
  EXPECT_TRUE(ok);
  answer = Call(fd, {qx::emu::kBusGetFeature, 3});
  EXPECT_EQ(ByteBuffer(answer.begin() + 9 + 3, answer.begin() + 9 + 5), Hex("9000"));
  std::string status = Control("status bus1", ok);
  EXPECT_NE(status.find("\"verified\":true"), std::string::npos) << status;
  EXPECT_EQ(status.find(Settings().factoryPin), std::string::npos);

  // Pulled: the socket is gone and the open connection ends at once.
  Control("unplug bus1", ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(Call(fd, {qx::emu::kBusInfo}).empty());
  ::close(fd);
  EXPECT_LT(Connect(path), 0);

  // Plugged back in, the key has forgotten its session.
  Control("plug bus1", ok);
  EXPECT_TRUE(ok);
  status = Control("status bus1", ok);
  EXPECT_NE(status.find("\"verified\":false"), std::string::npos);
  EXPECT_NE(status.find("\"plugged\":true"), std::string::npos);
  Control("plug bus1", ok);
  EXPECT_FALSE(ok);
  Control("plug missing", ok);
  EXPECT_FALSE(ok);
}

TEST_F(ServerFixture, SecondServerInTheSameRuntimeFolderIsRefused) {
  qx::emu::BusServer second(state_.path(), runtime_.path(), Settings());
  std::string error;
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("already served"), std::string::npos) << error;
}
