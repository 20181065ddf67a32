#include "app/test_control.h"

#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>

#include "app/dialog_hook.h"
#include "app/manager_dlg.h"

namespace qx::app {
namespace {

constexpr int kPollMs = 20;

// Reads and takes away a file of the folder; empty when there is none.
QByteArray Take(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray content = f.readAll();
  f.close();
  QFile::remove(path);
  return content;
}

void NoteShown(const QString& folder, const ShownDialog& d) {
  QFile f(folder + QStringLiteral("/shown"));
  if (!f.open(QIODevice::Append)) return;
  QString text = d.text;
  text.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  f.write((d.name + QLatin1Char('\t') + text + QLatin1Char('\n')).toUtf8());
}

std::optional<Answer> WaitForAnswer(const QString& folder, const ShownDialog& d) {
  NoteShown(folder, d);
  const QString path = folder + QLatin1Char('/') + d.name + QStringLiteral(".answer");
  std::optional<Answer> answer;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(kPollMs);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    const QByteArray content = Take(path);
    if (content.isEmpty()) return;
    const QList<QByteArray> lines = content.split('\n');
    Answer a;
    a.button = lines.value(0).trimmed() == "ok" ? Button::kOk : Button::kCancel;
    if (lines.size() > 1 && !lines[1].isEmpty()) a.text = QString::fromUtf8(lines[1]);
    answer = a;
    loop.quit();
  });
  poll.start();
  loop.exec();
  return answer;
}

void Click(QXUKeyManagerDlg& dlg, const QByteArray& command) {
  const QList<QByteArray> words = command.simplified().split(' ');
  QPushButton* button = dlg.Button(words.value(0).toInt());
  if (button == nullptr) return;
  if (words.size() > 1) {
    QTreeWidgetItem* root = dlg.Tree()->topLevelItem(0);
    const int at = words[1].toInt();
    if (root != nullptr && at >= 0 && at < root->childCount()) {
      dlg.Tree()->clearSelection();
      root->child(at)->setSelected(true);
    }
  }
  button->click();
}

}  // namespace

bool StartTestControl(QXUKeyManagerDlg& dlg) {
#ifdef QXUKEY_TEST_BUILD
  const char* env = std::getenv("QXUKEY_TEST_CONTROL");
  if (env == nullptr || *env == '\0') return false;
  const QString folder = QString::fromLocal8Bit(env);
  DialogHook::Enable(true);
  DialogHook::SetAnswerSource([folder](const ShownDialog& d) { return WaitForAnswer(folder, d); });
  auto* poll = new QTimer(&dlg);
  poll->setInterval(kPollMs);
  QObject::connect(poll, &QTimer::timeout, &dlg, [&dlg, folder] {
    const QByteArray command = Take(folder + QStringLiteral("/click"));
    if (!command.isEmpty()) Click(dlg, command);
    // The tray menu's exit item.
    if (!Take(folder + QStringLiteral("/quit")).isEmpty()) dlg.Quit();
  });
  poll->start();
  return true;
#else
  (void)dlg;
  return false;
#endif
}

}  // namespace qx::app
