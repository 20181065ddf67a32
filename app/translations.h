#pragma once
// The language of the windows. The texts are written in Chinese; any other locale gets the English
// translation shipped with the program, a Chinese one gets Qt's own Chinese texts for the buttons
// that Qt draws (the message box's "OK").
#include <QLocale>
#include <QString>
#include <string>

class QCoreApplication;

namespace qx::app {

// True when the first language the locale asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) is Chinese.
bool IsChineseLocale(const QLocale& locale);

// Where the program's English translation is: beside the program in the build tree, in the data
// folder once installed.
QString EnglishTranslationPath();
// Qt's own Chinese translation of its texts.
QString QtChineseTranslationPath();

// Loads and installs the translators of locale into app; they live as long as app. False (and a trace
// line) when a translation could not be loaded: the windows then show the Chinese texts.
bool InstallTranslators(QCoreApplication& app, const QLocale& locale);

// A text of the key operations (UTF-8, as they pass it to the windows) in the windows' language. A
// count in the text (tries left) is carried into the translation.
QString KeyOperationText(const std::string& text);

}  // namespace qx::app
