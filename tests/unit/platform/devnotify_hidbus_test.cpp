#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/devnotify.h"
#include "tests/unit/platform/temp_folders.h"
#include "tests/support/key_path.h"

namespace {

using qx::devnotify::Broadcast;
using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceRemoveComplete;

class HidbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::devnotify::Source::Options o;
    o.kernel = false;
    std::string error;
    source_ = qx::devnotify::Source::Start(o, &error);
    ASSERT_NE(source_, nullptr) << error;
    bus_ = folders_.runtime() + "/hidbus";
  }
  int Plug(const std::string& file) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (bus_ + "/" + file).c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // A listening key socket, renamed into place as the emulator's server does.
  int Serve(const std::string& file) {
    int fd = Plug(file + ".plugging");
    EXPECT_EQ(::listen(fd, 4), 0);
    std::filesystem::rename(bus_ + "/" + file + ".plugging", bus_ + "/" + file);
    return fd;
  }
  std::vector<Broadcast> Pending() {
    std::vector<Broadcast> v;
    source_->ReadPending(v);
    return v;
  }
  qx::test::TempFolders folders_;
  std::string bus_;
  std::unique_ptr<qx::devnotify::Source> source_;
};

TEST_F(HidbusTest, SocketAppearingAndVanishingIsArrivalAndRemoval) {
  EXPECT_EQ(source_->busFolder(), bus_);
  EXPECT_FALSE(source_->Wait(0));
  int fd = Plug("bob.key");
  EXPECT_TRUE(source_->Wait(0));
  auto v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceArrival);
  EXPECT_EQ(v[0].deviceType, 5u);
  EXPECT_EQ(v[0].name, qx::testing::KeyPath("bob"));
  EXPECT_TRUE(Pending().empty());

  ::close(fd);
  ::unlink((bus_ + "/bob.key").c_str());
  v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceRemoveComplete);
  EXPECT_EQ(v[0].name, qx::testing::KeyPath("bob"));
}

TEST_F(HidbusTest, OtherFilesOfTheBusFolderAreNotKeys) {
  std::ofstream(bus_ + "/notes.txt") << "x";
  std::ofstream(bus_ + "/.key") << "x";
  std::filesystem::create_directory(bus_ + "/dir.key");
  int fd = Plug("a#b.key");
  EXPECT_TRUE(Pending().empty());
  ::close(fd);
}

TEST_F(HidbusTest, RenamesCountAsPlugAndPull) {
  int fd = Plug("tmp-sock");
  std::filesystem::rename(bus_ + "/tmp-sock", bus_ + "/carol.key");
  std::filesystem::rename(bus_ + "/carol.key", folders_.root() + "/carol.key");
  auto v = Pending();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceArrival);
  EXPECT_EQ(v[1].eventCode, kDbtDeviceRemoveComplete);
  ::close(fd);
}

TEST_F(HidbusTest, WatchesTheBusFolderAgainAfterItWasRemoved) {
  std::filesystem::remove_all(bus_);
  EXPECT_TRUE(Pending().empty());  // notices the loss, makes the folder again
  ASSERT_TRUE(std::filesystem::is_directory(bus_));
  int fd = Plug("dave.key");
  auto v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, qx::testing::KeyPath("dave"));
  ::close(fd);
}

// A killed server leaves its socket file behind and no file event comes: the key must still leave.
TEST_F(HidbusTest, ServerDyingWithoutRemovingItsSocketIsOneRemovalAndAServerAgainIsAnArrival) {
  int early = Serve("early.key");
  // A source started while the key is already served watches it as well.
  qx::devnotify::Source::Options o;
  o.kernel = false;
  auto second = qx::devnotify::Source::Start(o);
  ASSERT_NE(second, nullptr);
  int fd = Serve("erin.key");
  auto v = Pending();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].eventCode, kDbtDeviceArrival);

  ::close(fd);  // the listener goes, the file stays
  ASSERT_TRUE(std::filesystem::exists(bus_ + "/erin.key"));
  EXPECT_TRUE(source_->Wait(1000));
  v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceRemoveComplete);
  EXPECT_EQ(v[0].name, qx::testing::KeyPath("erin"));
  EXPECT_TRUE(Pending().empty());

  // A new server renames its socket over the stale one: the key is back.
  fd = Serve("erin.key");
  v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceArrival);
  ::close(fd);
  v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceRemoveComplete);

  std::vector<Broadcast> seen;
  second->ReadPending(seen);  // erin's comings and goings
  seen.clear();
  ::close(early);
  EXPECT_TRUE(second->Wait(1000));
  second->ReadPending(seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].eventCode, kDbtDeviceRemoveComplete);
  EXPECT_EQ(seen[0].name, qx::testing::KeyPath("early"));
}

// A pull removes the socket and then closes the server's end: one removal, not two.
TEST_F(HidbusTest, PullOfAServedKeyIsASingleRemoval) {
  int fd = Serve("fay.key");
  ASSERT_EQ(Pending().size(), 1u);
  ::unlink((bus_ + "/fay.key").c_str());
  ::close(fd);
  auto v = Pending();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].eventCode, kDbtDeviceRemoveComplete);
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
