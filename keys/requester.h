#pragma once
// Who asks for a key operation: the client process that sent the request, as the manager knows it
// from the local socket. A PIN verification serves only the client that made it, and the keypad
// prompts name the program that asks.
#include <cstdint>
#include <string>

namespace qx {

// A process, told apart from a later process that is given the same pid by its start time. The
// empty identity (pid 0) is the manager itself, and any caller that names no client.
struct ClientId {
  int32_t pid = 0;
  uint64_t started = 0;  // clock ticks after boot; 0 when it could not be read
  bool operator==(const ClientId&) const = default;
};

// The identity of the process pid now.
ClientId ClientIdOf(int32_t pid);

struct Requester {
  ClientId id;
  std::string program;  // the base name of its executable; empty when unknown
  std::string note;     // what the client says of itself (UTF-8), shown beside the program

  // The manager itself, and callers that name no client.
  static const Requester& None();
};

// A program's name or a client's note as a prompt may show it: control characters and the marks
// that turn the direction of text (which could make one name read as another) taken out, and bytes
// that are not UTF-8 replaced by U+FFFD.
std::string DisplayText(const std::string& text);

}  // namespace qx
