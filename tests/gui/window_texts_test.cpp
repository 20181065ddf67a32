// The windows in one language per locale: the English translation covers every text of the windows,
// Qt's Chinese translation covers Qt's own buttons, and no line of any window breaks inside a word or
// a web address or runs out of its field, in either language, at the windows' real sizes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>
#include <QXmlStreamReader>
#include <set>

#include "app/dialog_hook.h"
#include "app/msg_dialogs.h"
#include "app/reset_dlg.h"
#include "app/text_wrap.h"
#include "app/translations.h"
#include "keys/change_pin_thread.h"
#include "keys/key_operations.h"
#include "keys/ui.h"
#include "tests/support/scripted_ui.h"
#include "window_gallery.h"
#include "tests/paths/test_paths.h"

namespace qx::test {
namespace {

std::set<QString> Placeholders(const QString& s) {
  std::set<QString> out;
  static const QRegularExpression p(QStringLiteral("%\\d"));
  for (auto it = p.globalMatch(s); it.hasNext();) out.insert(it.next().captured());
  return out;
}

TEST(Translations, EveryTextOfTheWindowsHasAnEnglishTranslationWithItsPlaceholders) {
  QFile f(QString::fromStdString(qxtest::SourcePath("/app/translations/qxukey_en.ts")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&f);
  QString context, source;
  int messages = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.name() == QLatin1String("source")) source = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    if (xml.name() != QLatin1String("translation")) continue;
    ++messages;
    const QString type = xml.attributes().value(QLatin1String("type")).toString();
    const QString english = xml.readElementText();
    SCOPED_TRACE(context.toStdString() + ": " + source.toStdString());
    EXPECT_TRUE(type.isEmpty()) << type.toStdString();
    EXPECT_FALSE(english.trimmed().isEmpty());
    EXPECT_FALSE(HasChinese(english)) << english.toStdString();
    EXPECT_EQ(Placeholders(english), Placeholders(source)) << english.toStdString();
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_GT(messages, 0);
}

// The texts the sources of the windows mark for translation, read back from the C++ literals.
std::set<QString> MarkedTexts() {
  std::set<QString> texts;
  static const QRegularExpression call(QStringLiteral(
      "(?:\\btr|QT_TR_NOOP|QT_TRANSLATE_NOOP|translate)\\(\\s*(?:\"[^\"]*\",\\s*)?((?:\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+)\\)"));
  static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
  for (const QFileInfo& file : QDir(QString::fromStdString(qxtest::SourcePath("/app"))).entryInfoList({QStringLiteral("*.cpp")})) {
    QFile f(file.filePath());
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString code = QString::fromUtf8(f.readAll());
    for (auto it = call.globalMatch(code); it.hasNext();) {
      QString text;
      for (auto part = literal.globalMatch(it.next().captured(1)); part.hasNext();) text += part.next().captured(1);
      text.replace(QStringLiteral("\\r"), QStringLiteral("\r")).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
      text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
      texts.insert(text);
    }
  }
  return texts;
}

TEST(Translations, EveryTextMarkedInTheSourcesIsInTheTranslation) {
  QFile f(QString::fromStdString(qxtest::SourcePath("/app/translations/qxukey_en.ts")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&f);
  std::set<QString> translated;
  QString source;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("source")) {
      // A CR is written as a byte element inside the text.
      source.clear();
      while (!(xml.readNext() == QXmlStreamReader::EndElement && xml.name() == QLatin1String("source"))) {
        if (xml.isCharacters()) source += xml.text();
        if (xml.isStartElement() && xml.name() == QLatin1String("byte")) source += QLatin1Char('\r');
      }
    }
    if (xml.name() == QLatin1String("translation") && !xml.readElementText().isEmpty()) translated.insert(source);
  }
  const std::set<QString> marked = MarkedTexts();
  EXPECT_GT(marked.size(), 50u);
  for (const QString& text : marked) EXPECT_TRUE(translated.count(text)) << "not translated: " << text.toStdString();
}

TEST(Translations, ChineseIsChosenByTheLocalesFirstLanguage) {
  const struct {
    const char* locale;
    bool chinese;
  } cases[] = {{"zh_CN", true}, {"zh_TW", true}, {"en_US", false}, {"de_DE", false}, {"C", false}};
  for (const auto& c : cases) EXPECT_EQ(app::IsChineseLocale(QLocale(QString::fromLatin1(c.locale))), c.chinese) << c.locale;
}

TEST(Translations, QtsChineseTranslationNamesItsOwnOkButton) {
  ScopedTranslation chinese(ScopedTranslation::kChinese);
  ASSERT_TRUE(chinese.loaded()) << app::QtChineseTranslationPath().toStdString();
  app::CMessageBox box(nullptr, QStringLiteral("KEY名称不能为空"), QMessageBox::Warning);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
}

TEST(Translations, KeyOperationTextsAreTranslatedWithTheirCounts) {
  const struct {
    std::string text;
    const char* count;  // carried into the English text, or none
  } cases[] = {
      {ChangePinMessage(kOk, 0), nullptr},
      {ChangePinMessage(kScardCancelledByUser, 0), nullptr},
      {ChangePinMessage(kScardInvalidChv, 0), nullptr},
      {ChangePinMessage(kScardInvalidChv, 1), "[1]"},
      {ChangePinMessage(kScardInvalidChv, 4), "[4]"},
      {ChangePinMessage(kScardChvBlocked, 0), nullptr},
      {ChangePinMessage(kScardUnexpected, 0), nullptr},
      {ChangePinMessage(kScardInvalidValue, 0), nullptr},
      {"您的PIN码输入有误，还有3次机会，\r\n请核对后重新输入", "3"},
      {"您的PIN码输入错误次数已超限，USB KEY被锁定，\r\n请联系发卡行", nullptr},
      {"提示", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without a translation the text is shown as written.
    EXPECT_EQ(app::KeyOperationText(c.text), QString::fromStdString(c.text));
    ScopedTranslation english(ScopedTranslation::kEnglish);
    ASSERT_TRUE(english.loaded());
    const QString shown = app::KeyOperationText(c.text);
    EXPECT_FALSE(HasChinese(shown)) << shown.toStdString();
    if (c.count != nullptr) {
      EXPECT_TRUE(shown.contains(QString::fromLatin1(c.count))) << shown.toStdString();
    }
  }
}

// Takes down what the key operations ask the customer, and declines.
TEST(Translations, TheKeyOperationsQuestionsAsTheyAskThemHaveEnglishTexts) {
  EmuKeyEnv env;
  auto services = std::make_shared<CKeyServices>();
  CKeyList keys(CKeyList::BuildingWith(services));
  std::shared_ptr<CKeyContext> ctx = AddKeyAside(keys, env.path());
  ASSERT_TRUE(ctx);
  ScriptedUi ui;
  ScopedUi install(*services, &ui);
  // The retry question after a wrong PIN on the keypad.
  env.Type("11111111");
  EXPECT_EQ(Aside([&] { return keyops::VerifyPin(*ctx, nullptr, 0, nullptr); }), kScardInvalidChv);
  // The locked message once the client's wrong PINs have used up the tries.
  for (int i = 0; i < 8; ++i)
    Aside([&] { return keyops::VerifyPin(*ctx, reinterpret_cast<const uint8_t*>("00000000"), 8, nullptr); });
  EXPECT_EQ(Aside([&] { return keyops::VerifyPin(*ctx, nullptr, 0, nullptr); }), kScardChvBlocked);
  // The title, the retry question and the locked message.
  std::set<std::string> asked;
  for (const InfoCall& c : ui.infos) asked.insert({c.title, c.text});
  ASSERT_EQ(asked.size(), 3u);
  ScopedTranslation english(ScopedTranslation::kEnglish);
  ASSERT_TRUE(english.loaded());
  for (const std::string& text : asked) {
    const QString shown = app::KeyOperationText(text);
    EXPECT_FALSE(HasChinese(shown)) << text << " -> " << shown.toStdString();
  }
}

TEST(Translations, EnglishWindowsShowNoChineseText) {
  ScopedTranslation english(ScopedTranslation::kEnglish);
  ASSERT_TRUE(english.loaded());
  WindowGallery gallery;
  int windows = 0;
  gallery.ForEach([&](const QString& name, QWidget& w) {
    ++windows;
    for (const QString& text : ShownTexts(w)) EXPECT_FALSE(HasChinese(text)) << name.toStdString() << ": " << text.toStdString();
  });
  EXPECT_GE(windows, 10);
}

// Where the lines of text break when laid out at width with font; offsets into text.
std::vector<int> LineStarts(const QString& text, const QFont& font, int width, int* height, int* widest) {
  std::vector<int> starts;
  *height = 0;
  *widest = 0;
  int offset = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      if (line.textStart() > 0) starts.push_back(offset + line.textStart());
      *height += qRound(line.height());
      *widest = std::max(*widest, qCeil(line.naturalTextWidth()));
    }
    layout.endLayout();
    offset += paragraph.size() + 1;
  }
  return starts;
}

// What is wrong with text laid out in a field of size; empty when nothing is.
QString LayoutFault(const QString& shownText, const QFont& font, QSize field, bool wraps) {
  int height = 0, widest = 0;
  const std::vector<int> starts = LineStarts(shownText, font, wraps ? field.width() : 1 << 20, &height, &widest);
  if (widest > field.width()) return QStringLiteral("wider than its field (%1 > %2)").arg(widest).arg(field.width());
  if (height > field.height()) return QStringLiteral("taller than its field (%1 > %2)").arg(height).arg(field.height());
  // The break positions in the text as written.
  std::vector<int> plainAt(static_cast<size_t>(shownText.size()) + 1);
  int p = 0;
  for (qsizetype i = 0; i < shownText.size(); ++i) {
    plainAt[static_cast<size_t>(i)] = p;
    if (shownText.at(i) != app::kWordJoiner) ++p;
  }
  plainAt[static_cast<size_t>(shownText.size())] = p;
  const QString plain = app::WithoutJoiners(shownText);
  const auto latin = [](QChar c) { return c.unicode() < 0x80 && c.isLetterOrNumber(); };
  for (int start : starts) {
    const int b = plainAt[static_cast<size_t>(start)];
    if (b <= 0 || b >= plain.size()) continue;
    if (latin(plain.at(b - 1)) && latin(plain.at(b)))
      return QStringLiteral("breaks inside a word at \"%1|%2\"").arg(plain.mid(b - 6, 6), plain.mid(b, 6));
    for (const auto& [s, e] : app::WholeSpans(plain))
      if (s < b && b < e) return QStringLiteral("breaks inside \"%1\"").arg(plain.mid(s, e - s));
  }
  return {};
}

void CheckLayouts(const QString& name, QWidget& w) {
  for (QLabel* l : w.findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().isEmpty() || !l->pixmap().isNull() || l->movie() != nullptr) continue;
    const QRect field = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    const QString fault = LayoutFault(l->text(), l->font(), field.size(), l->wordWrap());
    EXPECT_TRUE(fault.isEmpty()) << name.toStdString() << ": the label \"" << l->text().toStdString() << "\" "
                                 << fault.toStdString();
  }
  for (QPlainTextEdit* e : w.findChildren<QPlainTextEdit*>()) {
    const QSize field = e->viewport()->size() - QSize(2 * qCeil(e->document()->documentMargin()), 0);
    const QString fault =
        LayoutFault(e->toPlainText(), e->font(), QSize(field.width(), e->viewport()->height()), true);
    EXPECT_TRUE(fault.isEmpty()) << name.toStdString() << ": the text \"" << e->toPlainText().toStdString() << "\" "
                                 << fault.toStdString();
  }
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    // Room for the button's frame on both sides.
    const int room = b->width() - 8;
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), room)
        << name.toStdString() << ": the button \"" << b->text().toStdString() << "\" is cut";
  }
}

TEST(WindowLayouts, NoLineBreaksInsideAWordOrAddressAndNoTextIsCutInEitherLanguage) {
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Chinese");
    ScopedTranslation translation(english ? ScopedTranslation::kEnglish : ScopedTranslation::kChinese);
    ASSERT_TRUE(translation.loaded());
    WindowGallery gallery;
    gallery.ForEach([&](const QString& name, QWidget& w) {
      CheckLayouts(name, w);
      // The pictures of docs/screenshots, when asked for.
      app::SaveScreenshot(w, english ? name + QStringLiteral("_en") : name);
    });
  }
}

TEST(WindowLayouts, BoundWordsStayWholeWhereAnUnboundLineWouldSplitThem) {
  // The reset window's text at its width splits 使用 unless the word is bound.
  const QString text = app::CResetUKeyDlg::tr(
      "重置会将USB Key内的证书信息全部删除，您将无法正常使用网银。如果您确定重置，请在完成后前往柜面办理证书恢复。");
  QFont font = QApplication::font();
  bool splitSomewhere = false;
  for (int width = 120; width <= 400; width += 2) {
    if (!LayoutFault(text, font, QSize(width, 1000), true).isEmpty()) splitSomewhere = true;
    EXPECT_EQ(LayoutFault(app::KeepWordsWhole(text), font, QSize(width, 1000), true), QString()) << width;
  }
  EXPECT_TRUE(splitSomewhere);
  EXPECT_EQ(app::WithoutJoiners(app::KeepWordsWhole(text)), text);
}

}  // namespace
}  // namespace qx::test
