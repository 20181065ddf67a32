#include "presence/headless_presence.h"

#include "presence/web_site_opener.h"
#include "support/trace.h"

namespace qx {

CHeadlessPresence::CHeadlessPresence(CManagerCore& core, const ManagerSettings& settings, CUSBMonitorWnd& monitor,
                                     WebSiteOpener opener)
    : core_(core),
      monitor_(monitor),
      inner_(core.Services().Ui()),
      presence_(core.Keys(), settings.bankUrl,
                CKeyPresence::Actions{
                    [this](std::shared_ptr<CKeyContext> ctx) { pinThreads_.Start(std::move(ctx), true); },
                    opener ? std::move(opener) : WebSiteOpener(OpenWebSiteDetached),
                    [this] { inner_.RebuildKeyTree(); },
                    [this] { core_.Stop(); },
                    [this](std::function<void()> work) { core_.Post(std::move(work)); },
                }),
      hooks_(presence_.Certificates()),
      uiIn_(core.Services(), this),
      hooksIn_(core.Services(), &hooks_) {}

CHeadlessPresence::~CHeadlessPresence() {
  presence_.Stop();
  pinThreads_.Join();
  monitor_.UnregisterHandler(&presence_);
  for (int fd : monitor_.Fds()) core_.Unwatch(fd);
}

void CHeadlessPresence::Start() {
  if (started_) return;
  started_ = true;
  ListenThenScan(monitor_, presence_,
                 [this](int fd, std::function<void()> onReadable) { core_.Watch(fd, std::move(onReadable)); });
}

void CHeadlessPresence::ShowMainWindow() { TraceLine(kTraceInfo, "asked to show the main window"); }

bool CHeadlessPresence::Finish() {
  presence_.Shutdown();
  return pinThreads_.Running() == 0 && !presence_.Busy();
}

bool CHeadlessPresence::ShowInfo(const std::string& title, const std::string& text, int layout) {
  return inner_.ShowInfo(title, text, layout);
}
bool CHeadlessPresence::ShowMessage(const std::string& title, const std::string& text, int layout) {
  return inner_.ShowMessage(title, text, layout);
}
uint64_t CHeadlessPresence::OpenPrompt(int mode, const Requester& who) { return inner_.OpenPrompt(mode, who); }
void CHeadlessPresence::ClosePrompt(uint64_t ticket) { inner_.ClosePrompt(ticket); }
void CHeadlessPresence::EnableButtons(bool enable) { inner_.EnableButtons(enable); }

void CHeadlessPresence::RebuildKeyTree() { presence_.RebuildKeyTree(); }

}  // namespace qx
