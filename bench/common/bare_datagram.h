#pragma once
// The peer of the messaging benchmarks: a request and its answer as bare Unix datagrams between two
// processes, the least any local round trip costs.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qxbench {

struct Stats {
  double p50 = 0, p99 = 0;
};

// Median and 99th percentile of the round trips (sorts them).
inline Stats Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Round trips of requestSize bytes answered with answerSize bytes; the microseconds of each one
// after the warm-up go to us. Sockets are made in dir.
inline sockaddr_un BareAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

inline bool BareDatagramRun(const std::string& dir, size_t requestSize, size_t answerSize, int warmup, int rounds,
                           std::vector<double>& us) {
  sockaddr_un serverAddr = BareAddress(dir + "/bare-server"), clientAddr = BareAddress(dir + "/bare-client");
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<uint8_t> buf(70000), answer(answerSize, 0x5A);
    for (;;) {
      sockaddr_un from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) _exit(0);
      sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  close(s);
  int c = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = bind(c, reinterpret_cast<sockaddr*>(&clientAddr), sizeof clientAddr) == 0 &&
            connect(c, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) == 0;
  std::vector<uint8_t> request(requestSize, 0xA5), buf(70000);
  for (int i = 0; ok && i < warmup + rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = send(c, request.data(), request.size(), 0) == static_cast<ssize_t>(requestSize) &&
         recv(c, buf.data(), buf.size(), 0) == static_cast<ssize_t>(answerSize);
    auto t1 = std::chrono::steady_clock::now();
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  send(c, "", 0, 0);  // an empty datagram ends the server
  close(c);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok;
}

}  // namespace qxbench
