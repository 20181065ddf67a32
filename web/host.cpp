#include "web/host.h"

#include <cstdio>

#include "web/answers.h"
#include "web/catalog.h"
#include "web/framing.h"

namespace qx::web {

Host::Host(OriginRules origins, LineFactory lines, WriteFn write, std::string browser)
    : origins_(std::move(origins)), lines_(std::move(lines)), write_(std::move(write)), browser_(std::move(browser)) {
  queryThread_ = std::thread([this] { RunQueries(); });
}

Host::~Host() {
  Join();
}

void Host::Send(const std::string& json) {
  std::string frame;
  if (!FrameAnswer(json, frame)) {
    // Only a list of very many keys comes near the browsers' limit; the page still gets its answer.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(json, nullptr, false);
    const nlohmann::ordered_json id = j.is_object() && j.contains("id") ? j["id"] : nlohmann::ordered_json();
    FrameAnswer(ErrorAnswer(id, nullptr, ErrorOf(ErrorCode::kKeyError, "The answer is too large for the browser.")),
                frame);
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) return;
  if (!write_(frame)) closed_ = true;
}

void Host::OnTooLarge(uint32_t declared) {
  Send(ErrorAnswer(nullptr, nullptr,
                   ErrorOf(ErrorCode::kBadRequest, "The message of " + std::to_string(declared) +
                                                        " bytes is over the limit of " +
                                                        std::to_string(kMaxRequestBytes) + " bytes.")));
}

void Host::OnMessage(std::string_view body) {
  WebRequest r;
  WebError fault;
  if (!ParseRequest(body, r, fault)) {
    Send(ErrorAnswer(r.id, nullptr, fault));
    return;
  }
  if (!OriginAllowed(origins_, r.origin)) {
    std::fprintf(stderr, "qxukey-web: a page of %s asked; it is not one of the bank's sites\n", r.origin.c_str());
    Send(ErrorAnswer(r.id, TypeName(r.type), ErrorOf(ErrorCode::kOriginNotAllowed)));
    return;
  }
  switch (r.type) {
    case RequestType::kHello:
    case RequestType::kList: {
      std::unique_lock<std::mutex> lock(queueMutex_);
      if (queries_.size() >= kMaxQueuedQueries) {
        lock.unlock();
        Send(ErrorAnswer(r.id, TypeName(r.type),
                         ErrorOf(ErrorCode::kKeyBusy, "Too many requests wait for an answer; try again later.")));
        return;
      }
      queries_.push_back(std::move(r));
      queueReady_.notify_one();
      return;
    }
    case RequestType::kSign: StartSign(std::move(r)); return;
    case RequestType::kCancel: Cancel(r); return;
  }
}

void Host::RunQueries() {
  std::unique_ptr<KeyLine> line;
  for (;;) {
    WebRequest r;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueReady_.wait(lock, [&] { return stopping_ || !queries_.empty(); });
      if (queries_.empty()) return;
      r = std::move(queries_.front());
      queries_.pop_front();
    }
    if (!line) line = lines_();
    Query(r, *line);
  }
}

void Host::Query(const WebRequest& r, KeyLine& line) {
  if (r.type == RequestType::kHello) {
    uint32_t count = 0;
    const Reply reply = KeyCalls::ListKeys(line, count, nullptr);
    if (reply.ok() || reply.kind == Reply::Kind::kNoManager) {
      Send(HelloAnswer(r.id, reply.ok(), count));
    } else {
      Send(ErrorAnswer(r.id, "hello", ReplyError(reply, false)));
    }
    return;
  }
  std::vector<CatalogKey> keys;
  const Reply reply = ReadCatalog(line, keys);
  Send(reply.ok() ? ListAnswer(r.id, keys) : ErrorAnswer(r.id, "list", ReplyError(reply, false)));
}

void Host::StartSign(WebRequest r) {
  std::lock_guard<std::mutex> lock(signMutex_);
  if (signRunning_) {
    Send(ErrorAnswer(r.id, "sign",
                     ErrorOf(ErrorCode::kKeyBusy,
                              "This page's previous signature is still at the key: the customer acts on the "
                              "key, or its time runs out, before the next one.")));
    return;
  }
  if (signThread_.joinable()) signThread_.join();
  signRunning_ = true;
  signAnswered_ = false;
  signId_ = r.id;
  signCancelled_ = false;
  signThread_ = std::thread([this, r = std::move(r)] {
    std::unique_ptr<KeyLine> line = lines_();
    SignResult result;
    WebError error;
    const bool ok = SignDocument(*line, r, browser_, hold_, signCancelled_, result, error);
    std::lock_guard<std::mutex> lock(signMutex_);
    signRunning_ = false;
    if (signAnswered_) return;
    signAnswered_ = true;
    Send(ok ? SignAnswer(r.id, r.algorithm, result) : ErrorAnswer(r.id, "sign", error));
  });
}

void Host::Cancel(const WebRequest& r) {
  std::lock_guard<std::mutex> lock(signMutex_);
  const bool pending = signRunning_ && !signAnswered_;
  if (pending) {
    signCancelled_ = true;
    signAnswered_ = true;
    Send(ErrorAnswer(signId_, "sign", ErrorOf(ErrorCode::kCancelled)));
  }
  Send(CancelAnswer(r.id, pending));
}

void Host::Close() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    closed_ = true;
  }
  signCancelled_ = true;
  std::unique_ptr<KeyLine> line = lines_();
  hold_.Abandon(*line);
}

void Host::Join() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
    queueReady_.notify_all();
  }
  if (queryThread_.joinable()) queryThread_.join();
  std::thread sign;
  {
    std::lock_guard<std::mutex> lock(signMutex_);
    sign = std::move(signThread_);
  }
  if (sign.joinable()) sign.join();
}

}  // namespace qx::web
