#pragma once
// The rows that turn a request code into a key operation: the code, its body record, its answer
// record and the handler. A family of operations keeps its rows beside its handlers (ops_*.cpp);
// a new request code is one row there.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "broker/records.h"
#include "keys/key_context.h"

namespace qx::ops {

// Stands for the body of a code that has none, or the answer body of a code that answers none.
struct None {};

template <typename Record>
inline constexpr size_t kRecordSize = std::is_same_v<Record, None> ? 0 : sizeof(Record);

// One request on its way through a row.
struct Call {
  CKeyContext& ctx;
  const uint8_t* request;
  size_t count;
  const rec::RequestHeader& header;
  uint8_t* answer;
  uint32_t* length;
  const Requester& requester;  // the client that sent it
};

struct Row {
  uint8_t code;
  size_t bodySize;    // 0: the code has no body
  size_t answerSize;  // 0: the answer is header and status only
  void (*run)(const Call&);
};

// A text field as the operations take it: NUL-terminated even when the client filled the field.
template <size_t N>
struct Text {
  explicit Text(const char (&field)[N]) {
    std::memcpy(s, field, N);
    s[N] = '\0';
  }
  char s[N + 1];
};

// Runs op on the call's context and the records given; an op that takes the requester after the
// context (one that asks the customer or needs the client's PIN verification) gets it.
template <auto Op, typename... Records>
Status Invoke(const Call& c, Records&... records) {
  if constexpr (std::is_invocable_v<decltype(Op), CKeyContext&, const Requester&, Records&...>)
    return Op(c.ctx, c.requester, records...);
  else
    return Op(c.ctx, records...);
}

// Unpacks the body, runs op, wipes the body, packs the answer and wipes it. op takes the context
// (and the requester, if it wants it), then the body and the answer when the code has them, and
// returns the answer's status. A request shorter than its header and body is refused before op runs.
template <typename Body, typename Answer, auto Op>
void Run(const Call& c) {
  [[maybe_unused]] Body body;
  [[maybe_unused]] Answer out{};
  Status st = kRefused;
  if constexpr (std::is_same_v<Body, None>) {
    if (c.count >= rec::kHeaderSize) {
      if constexpr (std::is_same_v<Answer, None>)
        st = Invoke<Op>(c);
      else
        st = Invoke<Op>(c, out);
    }
  } else {
    rec::RequestHeader ignored;
    st = rec::Unpack(c.request, c.count, &ignored, &body);
    if (st == kOk) {
      if constexpr (std::is_same_v<Answer, None>)
        st = Invoke<Op>(c, body);
      else
        st = Invoke<Op>(c, body, out);
    }
    rec::Wipe(&body, sizeof body);
  }
  if constexpr (std::is_same_v<Answer, None>) {
    rec::PackNoBody(c.header, st, c.answer, c.length);
  } else {
    rec::Pack(c.header, st, out, c.answer, c.length);
    rec::Wipe(&out, sizeof out);
  }
}

// The row of a code whose handler is an operation adapter run by Run.
template <typename Body, typename Answer, auto Op>
constexpr Row MakeRow(uint8_t code) {
  return {code, kRecordSize<Body>, kRecordSize<Answer>, &Run<Body, Answer, Op>};
}
// The row of a code whose handler reads the request itself; Body and Answer still say its records.
template <typename Body, typename Answer>
constexpr Row MakeRow(uint8_t code, void (*run)(const Call&)) {
  return {code, kRecordSize<Body>, kRecordSize<Answer>, run};
}

// Each family's rows.
std::span<const Row> PinRows();
std::span<const Row> ContainerRows();
std::span<const Row> CryptoRows();
std::span<const Row> DeviceRows();

// Every family, in the order the codes are looked up.
inline constexpr std::span<const Row> (*kFamilies[])() = {PinRows, ContainerRows, CryptoRows, DeviceRows};

// The row of code, or nullptr.
const Row* FindRow(uint8_t code);

}  // namespace qx::ops
