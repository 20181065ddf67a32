#pragma once
// The peer of the messaging benchmarks: a request and its answer as bare Unix datagrams between two
// processes, the least any local round trip costs.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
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

// A server process that answers every datagram of requestSize bytes with answerSize bytes to its
// sender, until an empty datagram comes. -1 on failure.
inline pid_t StartBareServer(const sockaddr_un& serverAddr, size_t answerSize) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) != 0) return -1;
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
  return pid;
}

// A client socket bound to clientPath and connected to the server; -1 on failure.
inline int BareClient(const std::string& clientPath, const sockaddr_un& serverAddr) {
  sockaddr_un clientAddr = BareAddress(clientPath);
  int c = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(c, reinterpret_cast<sockaddr*>(&clientAddr), sizeof clientAddr) != 0 ||
      connect(c, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// rounds round trips on c; the microseconds of each after the warm-up go to us (when given).
inline bool BareRoundTrips(int c, size_t requestSize, size_t answerSize, int warmup, int rounds,
                           std::vector<double>* us) {
  std::vector<uint8_t> request(requestSize, 0xA5), buf(70000);
  for (int i = 0; i < warmup + rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (send(c, request.data(), request.size(), 0) != static_cast<ssize_t>(requestSize) ||
        recv(c, buf.data(), buf.size(), 0) != static_cast<ssize_t>(answerSize))
      return false;
    auto t1 = std::chrono::steady_clock::now();
    if (i >= warmup && us) us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return true;
}

inline void StopBareServer(int c, pid_t pid) {
  send(c, "", 0, 0);  // an empty datagram ends the server
  int status = 0;
  waitpid(pid, &status, 0);
}

inline bool BareDatagramRun(const std::string& dir, size_t requestSize, size_t answerSize, int warmup, int rounds,
                           std::vector<double>& us) {
  sockaddr_un serverAddr = BareAddress(dir + "/bare-server");
  pid_t pid = StartBareServer(serverAddr, answerSize);
  if (pid < 0) return false;
  int c = BareClient(dir + "/bare-client", serverAddr);
  bool ok = c >= 0 && BareRoundTrips(c, requestSize, answerSize, warmup, rounds, &us);
  StopBareServer(c, pid);
  if (c >= 0) close(c);
  return ok;
}

// clients threads, each with its own socket, doing rounds round trips at once against one server
// process; the round trips per second of all of them (warm-up excluded from the count, not the time).
inline double BareDatagramClients(const std::string& dir, size_t requestSize, size_t answerSize, int warmup,
                                  int rounds, int clients) {
  sockaddr_un serverAddr = BareAddress(dir + "/bare-server-n");
  pid_t pid = StartBareServer(serverAddr, answerSize);
  if (pid < 0) return 0;
  std::vector<int> sockets;
  for (int i = 0; i < clients; ++i) sockets.push_back(BareClient(dir + "/bare-client-" + std::to_string(i), serverAddr));
  std::atomic<bool> ok{true};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c : sockets)
    threads.emplace_back([&, c] {
      if (c < 0 || !BareRoundTrips(c, requestSize, answerSize, warmup, rounds, nullptr)) ok = false;
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  StopBareServer(sockets.empty() ? -1 : sockets[0], pid);
  for (int c : sockets)
    if (c >= 0) close(c);
  return ok ? static_cast<double>(rounds) * clients / seconds : 0;
}

}  // namespace qxbench
