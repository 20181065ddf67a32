/*
 * Runs one emulated key behind HID feature reports. SetFeature passes reports to the frame
 * assembler, and a complete command goes through ProcessLocked to the card. CommitLocked saves the
 * state when the card marks it dirty, rolls the state back if saving fails, and cuts the answer
 * into reports that GetFeature hands out one at a time. RSA key generation runs on a worker thread
 * started the first time it is needed; while it runs, GetFeature reports busy and one further
 * command is held back. Every method that works on a live key takes mutex_, and Unplug bumps
 * epoch_ so that a generation ending after it is dropped.
 */
#include "emulator/virtual_key.h"

#include <cstring>
#include <tuple>

#include <nlohmann/json.hpp>

#include "emulator/asym_keys.h"
#include "emulator/state_file.h"
#include "emulator/test_ca.h"
#include "platform/hid_parse.h"
#include "platform/hid_virtual.h"
#include "support/algorithm_name.h"
#include "support/encodings.h"

namespace qx::emu {
namespace {

// The serial is "QXEMU" followed by 12 hex digits made from six random bytes.
std::string MakeSerial() {
  uint8_t r[6] = {};
  RandomBytes(r, sizeof r);
  return "QXEMU" + ToHex(r, sizeof r);
}

// Folder part of a path: "a.key" gives ".", "/a.key" gives "/", and "x/y/a.key" gives "x/y".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// File name without its folder and without a final ".key": "/tmp/alice.key" gives "alice", while
// "alice.keys" stays as it is.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind(".key");
  if (dot != std::string::npos && dot + 4 == base.size()) base.resize(dot);
  return base;
}

// The label file holds ANSI text, as the manager writes it; bytes that are not are shown as '?'.
std::string LabelText(const ByteBuffer& bytes) {
  // The text ends at the first zero byte; when the ANSI conversion fails, bytes from 0x80 up
  // become '?', so the result is plain ASCII.
  std::string ansi;
  for (uint8_t c : bytes) {
    if (!c) break;
    ansi.push_back(static_cast<char>(c));
  }
  std::string utf8;
  if (AnsiToUtf8(ansi, utf8)) return utf8;
  for (char& c : ansi)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return ansi;
}

// Process-wide key settings; on failure the result is null and error carries the reason.
const KeySettings* Settings(std::string& error) {
  std::string why;
  const KeySettings* s = ProcessKeySettings(&why);
  if (!s) error = "key settings: " + why;
  return s;
}

}  // namespace

std::string VirtualDevicePath(const std::string& name) {
  return hid::MakeDevicePath(hid::kKeyVendor, hid::kKeyProduct, hid::kVirtualInstancePrefix + name);
}

// card_ is built from state_ after state_ has received the moved state, so state_ must come before
// card_ in member order; an empty stateFile_ means the key is never saved.
VirtualKey::VirtualKey(KeyState state, std::string stateFile, const KeySettings& settings)
    : state_(std::move(state)),
      stateFile_(std::move(stateFile)),
      card_(state_, DerivePersonalKeys(settings), settings.factoryPin),
      assembler_(kReportLength) {}

// stop_ is set under the lock so the worker cannot miss it between its check and its wait; the
// join keeps the worker from running on a destroyed object.
VirtualKey::~VirtualKey() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<VirtualKey> VirtualKey::Load(const std::string& stateFile, std::string& error) {
  const KeySettings* s = Settings(error);
  return s ? Load(stateFile, *s, error) : nullptr;
}

std::unique_ptr<VirtualKey> VirtualKey::Load(const std::string& stateFile, const KeySettings& settings,
                                             std::string& error) {
  KeyState state;
  if (!LoadStateFile(stateFile, state, error)) return nullptr;
  return std::unique_ptr<VirtualKey>(new VirtualKey(std::move(state), stateFile, settings));
}

bool VirtualKey::Create(const std::string& stateFile, const CreateOptions& options, std::string& error) {
  const KeySettings* s = Settings(error);
  return s && Create(stateFile, options, *s, error);
}

bool VirtualKey::Create(const std::string& stateFile, const CreateOptions& options, const KeySettings& settings,
                        std::string& error) {
  std::string name = options.name.empty() ? BaseName(stateFile) : options.name;
  if (!ValidKeyName(name)) {
    error = "key name \"" + name + "\": use 1 to 32 letters, digits, '_' or '-'";
    return false;
  }
  // The manager reads the label as ANSI text.
  std::string label;
  if (!Utf8ToAnsi(options.label, label)) {
    error = "the label is not UTF-8 text or holds a character that " + CodePageCharset(0) + " cannot hold";
    return false;
  }
  // The limit is checked on the converted bytes, since one character may take more than one byte.
  if (label.size() > kLabelLength) {
    error = "the label holds at most 64 bytes in " + CodePageCharset(0);
    return false;
  }
  const std::string& pin = options.pin.empty() ? settings.factoryPin : options.pin;
  // The factory PIN needs only one character; a PIN given by the user needs at least kMinNewPin.
  if (!PinCharsValid(pin, options.pin.empty() ? 1 : kMinNewPin)) {
    error = "the PIN must be 4 to 16 printable characters without '#'";
    return false;
  }
  KeyState state = FactoryState(name, MakeSerial());
  if (!SetPin(state.pin, reinterpret_cast<const uint8_t*>(pin.data()), pin.size())) {
    error = "no random numbers for the PIN";
    return false;
  }
  // The label bytes go into the start of the label file; the rest is left as FactoryState made it.
  std::memcpy(state.files[kFileLabel].data.data(), label.data(), label.size());
  // The PIN state flag tells the host that the customer's own PIN is in force.
  if (!options.pin.empty()) state.files[kFilePinState].data[0] = 0x80;
  if (options.withCerts) {
    // The CA folder defaults to the state file's folder; the certificate subject is the label as
    // given in UTF-8, or the key name when there is no label.
    std::string ca = options.caFolder.empty() ? FolderOf(stateFile) : options.caFolder;
    if (!PopulateTestContainers(state, ca, options.label.empty() ? name : options.label, error)) return false;
  }
  return SaveStateFile(stateFile, state, error);
}

// A transient key has an empty state file path, so PersistLocked never writes it; it always starts
// with the factory PIN.
std::unique_ptr<VirtualKey> VirtualKey::CreateTransient(const std::string& name, const KeySettings& settings,
                                                        std::string& error) {
  if (!ValidKeyName(name)) {
    error = "bad key name";
    return nullptr;
  }
  KeyState state = FactoryState(name, MakeSerial());
  if (!SetPin(state.pin, reinterpret_cast<const uint8_t*>(settings.factoryPin.data()), settings.factoryPin.size())) {
    error = "no random numbers for the PIN";
    return nullptr;
  }
  return std::unique_ptr<VirtualKey>(new VirtualKey(std::move(state), std::string(), settings));
}

std::string VirtualKey::Name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.name;
}

bool VirtualKey::SetFeature(const uint8_t* report, size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  ByteBuffer command;
  // A partial frame clears any unread answer; a malformed frame cancels any card wait and queues
  // an empty answer with kSwWrongLength; only a rejected report makes the call fail.
  switch (assembler_.Add(report, len, command)) {
    case FrameAssembler::Result::kRejected: return false;
    case FrameAssembler::Result::kNeedMore: answer_.clear(); return true;
    case FrameAssembler::Result::kMalformed:
      card_.AbandonWait();
      answer_ = CutAnswerReports(BuildAnswerFrame({}, kSwWrongLength), kReportLength);
      return true;
    case FrameAssembler::Result::kFrame: break;
  }
  ProcessLocked(command);
  Wipe(command.data(), command.size());
  return true;
}

void VirtualKey::ProcessLocked(const ByteBuffer& command) {
  answer_.clear();
  if (jobPending_) {
    // The key finishes the generation it started before it takes the next command.
    queued_ = command;
    haveQueued_ = true;
    return;
  }
  // The snapshot is taken before the card runs, so a failed save can restore it.
  KeyState before = state_;
  Response r = card_.Execute(command);
  // Keypad waits leave the answer empty until KeypadDigits or KeypadCancel commits; a generation
  // hands the snapshot to the worker, which commits once the key is made.
  switch (card_.waiting()) {
    case Wait::kNone: CommitLocked(std::move(r), before); break;
    case Wait::kKeypadVerify:
    case Wait::kKeypadChange: break;
    case Wait::kGenerateRsa:
      jobBefore_ = std::move(before);
      StartJobLocked();
      break;
  }
}

void VirtualKey::CommitLocked(Response r, const KeyState& before) {
  // When the card reports no change, no file is written.
  if (card_.TakeDirty()) {
    std::string error;
    if (!PersistLocked(error)) {
      // What could not be kept did not happen.
      state_ = before;
      r = Sw(kSwMemory);
    }
  }
  // The answer frame is cut into kReportLength reports, which GetFeature returns in order.
  answer_ = CutAnswerReports(BuildAnswerFrame(r.data, r.sw), kReportLength);
  Wipe(r.data.data(), r.data.size());
}

bool VirtualKey::PersistLocked(std::string& error) {
  if (stateFile_.empty()) return true;
  return SaveStateFile(stateFile_, state_, error);
}

void VirtualKey::StartJobLocked() {
  // The job is copied and tagged with the current epoch; the thread is started only once and
  // reused for later jobs.
  job_ = card_.job();
  jobEpoch_ = epoch_;
  jobPending_ = true;
  if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
  cv_.notify_all();
}

void VirtualKey::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stop wins even when a job is pending.
    cv_.wait(lock, [this] { return stop_ || jobPending_; });
    if (stop_) return;
    GenerateJob job = job_;
    // The lock is released during the slow generation so that GetFeature, Busy and Unplug keep
    // answering.
    lock.unlock();
    ByteBuffer pub, priv;
    bool ok = RsaGenerate(job.bits, pub, priv);
    lock.lock();
    // The result is used only if no Unplug came in between and the card still waits for it;
    // otherwise it is discarded.
    if (jobEpoch_ == epoch_ && card_.waiting() == Wait::kGenerateRsa) {
      Response r = card_.FinishGenerate(ok, pub, priv);
      CommitLocked(std::move(r), jobBefore_);
    }
    Wipe(priv.data(), priv.size());
    jobBefore_ = KeyState{};
    jobPending_ = false;
    // A command held back during the job runs now; if it starts another generation, jobPending_ is
    // true again and the loop takes that job without waiting.
    if (haveQueued_) {
      ByteBuffer next;
      next.swap(queued_);
      haveQueued_ = false;
      ProcessLocked(next);
    }
    // Wakes callers blocked in WaitUntilIdle.
    cv_.notify_all();
  }
}

bool VirtualKey::GetFeature(uint8_t* report, size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The buffer must be exactly one report, with report id 3 in byte 0.
  if (!report || len != kReportLength || report[0] != 3) return false;
  // While generating, or while waiting for keypad input, the key answers with a busy report
  // instead of its queued answer.
  if (jobPending_ || card_.waiting() != Wait::kNone) {
    FillBusyReport(report, len);
    return true;
  }
  if (answer_.empty()) {
    // Nothing to say: an empty last report.
    std::memset(report, 0, len);
    return true;
  }
  // Each report is handed out once, then wiped and dropped.
  std::memcpy(report, answer_.front().data(), len);
  Wipe(answer_.front().data(), answer_.front().size());
  answer_.pop_front();
  return true;
}

bool VirtualKey::KeypadDigits(const std::string& keys, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  KeyState before = state_;
  Response r;
  // When KeypadInput returns false, nothing is committed, and the call succeeds only if error was
  // left empty.
  if (!card_.KeypadInput(keys, r, error)) return error.empty();
  CommitLocked(std::move(r), before);
  return true;
}

bool VirtualKey::KeypadCancel(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (card_.waiting() != Wait::kKeypadVerify && card_.waiting() != Wait::kKeypadChange) {
    error = "the key is not waiting for keypad input";
    return false;
  }
  // The current state serves as the rollback point, since cancelling starts from it.
  CommitLocked(card_.KeypadCancel(), state_);
  return true;
}

bool VirtualKey::Press(Button b, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a button the card has armed is accepted; no answer is produced here.
  if (!card_.Press(b)) {
    error = "that button is not armed: the key is not waiting for it";
    return false;
  }
  return true;
}

std::vector<uint8_t> VirtualKey::ScreenPixels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const ScreenPages& pages = card_.screen();
  std::vector<uint8_t> px(kScreenWidth * kScreenHeight, 0);
  // Screen memory holds pages of eight rows: byte (y/8)·kScreenWidth + x covers column x, with the
  // top row in bit 7. With kScreenWidth 128, pixel (5, 10) is bit 5 of byte 133.
  for (size_t y = 0; y < kScreenHeight; ++y)
    for (size_t x = 0; x < kScreenWidth; ++x)
      px[y * kScreenWidth + x] = (pages[(y / 8) * kScreenWidth + x] >> (7 - y % 8)) & 1;
  return px;
}

void VirtualKey::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The epoch bump makes a running generation's result be discarded; the worker keeps running
  // until RsaGenerate returns, so jobPending_ stays set until then.
  ++epoch_;
  card_.ResetSession();
  assembler_.Reset();
  answer_.clear();
  haveQueued_ = false;
  queued_.clear();
}

void VirtualKey::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits only for a generation job; keypad waits do not hold it.
  cv_.wait(lock, [this] { return !jobPending_; });
}

bool VirtualKey::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobPending_ || card_.waiting() != Wait::kNone;
}

std::string VirtualKey::StatusJson(bool plugged) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Missing files read as an empty buffer, so a state that lacks a file gives empty or null
  // entries instead of an exception.
  auto file = [this](uint16_t id) -> const ByteBuffer& {
    static const ByteBuffer empty;
    auto it = state_.files.find(id);
    return it == state_.files.end() ? empty : it->second.data;
  };
  const ByteBuffer& labelBytes = file(kFileLabel);
  size_t labelLength = 0;
  while (labelLength < labelBytes.size() && labelBytes[labelLength]) ++labelLength;
  const char* waiting = "none";
  switch (card_.waiting()) {
    case Wait::kKeypadVerify: waiting = "keypad-verify"; break;
    case Wait::kKeypadChange: waiting = "keypad-change"; break;
    case Wait::kGenerateRsa: waiting = "generating"; break;
    case Wait::kNone: break;
  }
  const ByteBuffer& pinFlag = file(kFilePinState);
  nlohmann::ordered_json pin = {{"tries_left", state_.pin.triesLeft},
                                {"max_tries", state_.pin.maxTries},
                                {"blocked", state_.pin.triesLeft == 0},
                                {"changed_from_manager", !pinFlag.empty() && (pinFlag[0] & 0x80) != 0},
                                {"verified", card_.pinVerified()}};
  nlohmann::ordered_json armed = nlohmann::ordered_json::array();
  // Bit positions of each button in the card's armed-button mask.
  const std::pair<uint16_t, const char*> buttons[] = {{1u << 1, "confirm"}, {1u << 0, "cancel"}, {1u << 4, "up"}, {1u << 5, "down"}};
  for (auto& [bit, name] : buttons)
    if (card_.armedButtons() & bit) armed.push_back(name);
  nlohmann::ordered_json containers = nlohmann::ordered_json::array();
  for (uint8_t slot = 0; slot < kSlots; ++slot) {
    const auto recAt = [&](uint16_t dir) -> const uint8_t* {
      const ByteBuffer& d = file(dir);
      size_t off = slot * kRecordLength;
      // Null when the directory file is too short to hold this slot's record.
      return off + kRecordLength <= d.size() ? &d[off] : nullptr;
    };
    const uint8_t* sig = recAt(kDirSignature);
    const uint8_t* exc = recAt(kDirExchange);
    // A slot is listed only when its signature or exchange record is in use.
    if (!(sig && (sig[0] & kRecInUse)) && !(exc && (exc[0] & kRecInUse))) continue;
    nlohmann::ordered_json container = {{"slot", slot}, {"name", LabelText(file(NameFileOf(slot)))}};
    for (auto [key, rec, exchange] : {std::tuple<const char*, const uint8_t*, bool>{"signature", sig, false},
                                      {"exchange", exc, true}}) {
      if (!rec || !(rec[0] & kRecInUse)) continue;
      // The algorithm id is big-endian in record bytes 2 and 3, as MarkRecord writes it.
      const uint16_t id = static_cast<uint16_t>(rec[2] << 8 | rec[3]);
      ByteBuffer modulus;
      // The key size comes from the RSA modulus in the public file, so a 256-byte modulus gives
      // 2048; it is 0 when the file does not hold an RSA blob.
      const uint32_t bits =
          RsaBlobModulus(file(PublicFileOf(exchange, slot)), modulus) ? static_cast<uint32_t>(modulus.size() * 8) : 0;
      container[key] = {{"algorithm", AlgorithmName(id, bits)},
                        {"algorithm_id", id},
                        {"key_present", (rec[0] & kRecKeyPresent) != 0},
                        {"certificate", (rec[0] & kRecCertPresent) != 0}};
    }
    containers.push_back(std::move(container));
  }
  // waiting reads "generating" whenever a job is pending, even if the card's own wait state has
  // already changed.
  const nlohmann::ordered_json status = {{"name", state_.name},
                                         {"device_path", VirtualDevicePath(state_.name)},
                                         {"plugged", plugged},
                                         {"label", LabelText(labelBytes)},
                                         {"label_hex", ToHex(labelBytes.data(), labelLength)},
                                         {"serial", state_.serial},
                                         {"pin", std::move(pin)},
                                         {"authenticated", card_.authenticated()},
                                         {"waiting", jobPending_ ? "generating" : waiting},
                                         {"buttons_armed", std::move(armed)},
                                         {"containers", std::move(containers)}};
  // Compact output; invalid UTF-8 in names or labels is replaced instead of throwing.
  return status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qx::emu
