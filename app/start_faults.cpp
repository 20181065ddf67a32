#include "app/start_faults.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "app/msg_dialogs.h"
#include "keys/ui.h"
#include "support/trace.h"

namespace qx::app {

void ShowSettingsFaults(const std::vector<SettingsFault>& faults) {
  if (faults.empty()) return;
  QStringList lines = {QCoreApplication::translate("qx::app::StartFaults", "设置文件有误，无法识别的内容已忽略，其余设置照常使用：")};
  for (const SettingsFault& f : faults) {
    const QString file = QString::fromStdString(f.path);
    lines << (f.line == 0 ? QCoreApplication::translate("qx::app::StartFaults", "%1 无法读取").arg(file)
                          : QCoreApplication::translate("qx::app::StartFaults", "%1 第 %2 行").arg(file).arg(static_cast<qulonglong>(f.line)));
    TraceLine(kTraceInfo, "settings fault shown: %s", f.text.c_str());
  }
  ShowInfo(QCoreApplication::translate("qx::app::StartFaults", "提示"), lines.join(QLatin1Char('\n')), kLayoutOneButton);
}

void ShowStartFailure(const std::string& error) {
  TraceLine(kTraceInfo, "start failure shown: %s", error.c_str());
  ShowInfo(QCoreApplication::translate("qx::app::StartFaults", "提示"),
           QCoreApplication::translate("qx::app::StartFaults", "USB KEY 用户管理工具无法启动，密钥设置文件有误：\n%1\n请重新安装本程序或与银行联系。")
               .arg(QString::fromStdString(error)),
           kLayoutOneButton);
}

}  // namespace qx::app
