#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

#include "platform/paths.h"
#include "support/trace.h"

namespace qx::app {
namespace {

constexpr char kKeyOperations[] = "qx::KeyOperations";

// The texts that the key operations hand to the windows, for the translation tools; a count in a
// text stands as %1.
[[maybe_unused]] const char* const kKeyOperationTexts[] = {
    QT_TRANSLATE_NOOP("qx::KeyOperations", "提示"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "您的PIN码输入错误次数已超限，USB KEY被锁定，\r\n请联系发卡行"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "您的PIN码输入有误，还有%1次机会，\r\n请核对后重新输入"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "修改PIN码成功，请牢记您的PIN码"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "修改PIN码已取消"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "原密码不正确，修改PIN码失败，您只可以再尝试[%1]次，若失败USB KEY将被锁定"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "原密码不正确，修改PIN码失败，您还可以尝试[%1]次"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "USB KEY被移除、密码锁定或未知异常，操作未能完成"),
    QT_TRANSLATE_NOOP("qx::KeyOperations", "修改USB KEY密码失败"),
};

bool Load(QCoreApplication& app, QTranslator* t, bool loaded, const QString& what) {
  if (!loaded) {
    TraceLine(kTraceWarning, "translation not loaded: %s", what.toUtf8().constData());
    delete t;
    return false;
  }
  app.installTranslator(t);
  return true;
}

}  // namespace

bool IsChineseLocale(const QLocale& locale) {
  const QStringList languages = locale.uiLanguages();
  const QLocale first = languages.isEmpty() ? locale : QLocale(languages.first());
  return first.language() == QLocale::Chinese;
}

QString EnglishTranslationPath() { return QString::fromStdString(DataFilePath("qxukey_en.qm")); }

QString QtChineseTranslationPath() {
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm");
}

bool InstallTranslators(QCoreApplication& app, const QLocale& locale) {
  // Owned by the application, so that they live as long as the windows that use them.
  auto* t = new QTranslator(&app);
  if (IsChineseLocale(locale)) {
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    return Load(app, t, t->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), dir) || t->load(QtChineseTranslationPath()),
                QtChineseTranslationPath());
  }
  return Load(app, t, t->load(EnglishTranslationPath()), EnglishTranslationPath());
}

QString KeyOperationText(const std::string& text) {
  const QString s = QString::fromStdString(text);
  static const QRegularExpression count(QStringLiteral("\\d+"));
  const QRegularExpressionMatch m = count.match(s);
  if (m.hasMatch()) {
    QString pattern = s;
    pattern.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("%1"));
    const QByteArray source = pattern.toUtf8();
    const QString t = QCoreApplication::translate(kKeyOperations, source.constData());
    if (t != pattern) return t.arg(m.captured());
  }
  return QCoreApplication::translate(kKeyOperations, text.c_str());
}

}  // namespace qx::app
