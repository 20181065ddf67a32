#pragma once
// Every window of the manager as the customer sees it, made with the texts of the language installed
// now, for the tests of their texts and layouts and for the pictures in docs/screenshots.
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "gui_test_support.h"

namespace qx::test {

struct GalleryWindow {
  QString name;  // the picture's name
  std::unique_ptr<QWidget> window;
};

// Made shown, at their real sizes; the key's windows with the emulated key's data.
class WindowGallery {
 public:
  WindowGallery();
  ~WindowGallery();
  // Calls look for each window while it is shown.
  void ForEach(const std::function<void(const QString& name, QWidget& window)>& look);

 private:
  EmuKeyEnv env_;
  CKeyList keys_;
  std::shared_ptr<CKeyContext> ctx_;
};

// A translation installed for the scope, as the program installs it for its locale: the program's own
// English one, or Qt's Chinese one.
class ScopedTranslation {
 public:
  enum Language { kChinese, kEnglish };
  explicit ScopedTranslation(Language language);
  ~ScopedTranslation();
  ScopedTranslation(const ScopedTranslation&) = delete;
  ScopedTranslation& operator=(const ScopedTranslation&) = delete;
  bool loaded() const { return loaded_; }

 private:
  QTranslator translator_;
  bool loaded_ = false;
};

// Every text a window shows: its title, labels, buttons, tabs, tree headers and items.
std::vector<QString> ShownTexts(QWidget& window);
// True when text has a Chinese character.
bool HasChinese(const QString& text);

}  // namespace qx::test
