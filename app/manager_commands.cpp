// The five commands of the main window.
#include <QTreeWidget>
#include <cstring>

#include "app/cert_view_dlg.h"
#include "app/key_choice.h"
#include "app/manager_dlg.h"
#include "app/msg_dialogs.h"
#include "app/reset_dlg.h"
#include "app/small_dialogs.h"
#include "keys/key_operations.h"
#include "presence/cert_registration.h"
#include "presence/key_presence.h"
#include "support/encodings.h"

namespace qx::app {

void QXUKeyManagerDlg::OnRename() {
  QTreeWidgetItem* item = ChooseKeyItem(*tree_);
  if (item == nullptr) {
    WarningBox(this, tr("请先选择需要操作的KEY设备"));
    return;
  }
  // The tree may be rebuilt while the name dialog is open (a key arriving, a request writing a
  // certificate), which frees the item: only its key is kept across the dialog.
  std::shared_ptr<CKeyContext> ctx = ItemContext(item);
  item = nullptr;
  QXUKeyNameDlg dlg(this);
  if (RunDialog(dlg) != QDialog::Accepted) return;
  const QString name = dlg.Name();
  char label[kTextField] = {};
  std::string ansi;
  // A name the key's code page cannot hold is refused rather than sent as an empty label.
  const bool converted = Utf8ToAnsi(name.toStdString(), ansi) && ansi.size() < sizeof label;
  if (converted) std::memcpy(label, ansi.data(), ansi.size());
  if (!ctx || !converted) {
    WarningBox(this, tr("程序异常，修改失败"));
    return;
  }
  std::string text(label);
  RunKeyCommand([ctx, text] { return keyops::SetLabel(*ctx, text.c_str()); },
                [this, ctx, name](Status st) {
                  if (st != kOk) {
                    WarningBox(this, tr("程序异常，修改失败"));
                    return;
                  }
                  // A key that has gone meanwhile has no item left to rename.
                  if (QTreeWidgetItem* keyItem = FindKeyItem(*tree_, ctx.get())) keyItem->setText(0, name);
                  InformationBox(this, tr("KEY名称修改成功"));
                });
}

std::shared_ptr<CKeyContext> QXUKeyManagerDlg::ChosenKeyContext(const QString& failureText) {
  QTreeWidgetItem* item = ChooseKeyItem(*tree_);
  if (item == nullptr) {
    WarningBox(this, tr("请先选择需要操作的KEY设备"));
    return nullptr;
  }
  std::shared_ptr<CKeyContext> ctx = ItemContext(item);
  if (!ctx) WarningBox(this, failureText);
  return ctx;
}

void QXUKeyManagerDlg::OnChangePin() {
  std::shared_ptr<CKeyContext> ctx = ChosenKeyContext(tr("程序异常，修改失败"));
  if (ctx) StartChangePinThread(std::move(ctx), false);
}

void QXUKeyManagerDlg::StartChangePinThread(std::shared_ptr<CKeyContext> ctx, bool defaultPin) {
  // The thread holds the context: a key pulled meanwhile is torn down only after the thread ends.
  pinThreads_.Start(std::move(ctx), defaultPin);
}

void QXUKeyManagerDlg::OnViewCert() {
  QTreeWidgetItem* item = ChooseCertItem(*tree_);
  if (item == nullptr) {
    WarningBox(this, tr("请先选择证书"));
    return;
  }
  const std::u16string name = item->text(0).toStdU16String();
  const uint32_t spec = item->data(0, kKeySpecRole).toUInt();
  std::shared_ptr<CKeyContext> ctx = ItemContext(item->parent());
  if (!ctx) {
    WarningBox(this, tr("程序异常，查看证书失败"));
    return;
  }
  for (const CachedCertificate& c : CachedCertificates(*ctx, false)) {
    if (c.keySpec != spec || c.der.empty()) continue;
    const uint32_t len = static_cast<uint32_t>(c.der.size());
    if (QString::fromStdU16String(GetCertCommonName(c.der.data(), len))
            .compare(QString::fromStdU16String(name), Qt::CaseInsensitive) == 0) {
      ViewCert(c.der.data(), len);
      return;
    }
  }
}

void QXUKeyManagerDlg::OnReset() {
  std::shared_ptr<CKeyContext> ctx = ChosenKeyContext(tr("程序异常，PIN码失败"));
  if (!ctx) return;
  CResetUKeyDlg dlg(ctx, this);
  RunDialog(dlg);
}

void QXUKeyManagerDlg::OnNotice() {
  QXUKeyNoticeDlg dlg(QString::fromStdString(settings_.bankUrl), this);
  RunDialog(dlg);
}

}  // namespace qx::app
