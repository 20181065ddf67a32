#pragma once
// Lines of the windows' texts break between words, never inside one. Chinese has no spaces, so a line
// may end after any character: the words of the texts that must stay whole, and web addresses, are
// bound with WORD JOINER (U+2060), which forbids a break and is not drawn.
#include <QList>
#include <QString>
#include <QStringList>

namespace qx::app {

inline constexpr QChar kWordJoiner{0x2060};

// The multi-character words of the windows' Chinese texts that a line must not split.
const QStringList& WholeWords();
// Where the words that must stay whole are in text (no joiners in it): the protected words and web
// addresses, as [start, end) ranges; ranges may overlap.
QList<std::pair<int, int>> WholeSpans(const QString& text);
// text with every protected word and web address bound; what a label of the windows shows.
QString KeepWordsWhole(const QString& text);
// The text as written: the joiners taken out.
QString WithoutJoiners(QString text);

}  // namespace qx::app
