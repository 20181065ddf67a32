#pragma once
// The keypad prompt: a small topmost window that tells the customer what to do on the key. Opened and
// closed from any thread; the window itself lives on the main thread.
#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <cstdint>

#include "keys/requester.h"

class QLabel;
class QMovie;

namespace qx::app {

class CKeyInputDlg : public QDialog {
  Q_OBJECT
 public:
  // pictureChoice 1: the screen animation (169), else the keypad animation (168). A prompt that a
  // client's request opened names who asks.
  CKeyInputDlg(int mode, int pictureChoice, const Requester& who = Requester::None(), QWidget* parent = nullptr);
  QString Body() const;
  QString Hint() const;
  // The lines that name who asks, as shown; empty for the manager's own prompts.
  QString Asker() const;

 private:
  QLabel* picture_;
  QLabel* body_;
  QLabel* asker_;
  QLabel* hint_;
  QMovie* movie_;
};

// Title, body and hint of a mode; false for a mode without texts of its own.
bool PromptTexts(int mode, QString* title, QString* body, QString* hint);

// The lines that name who asks: the program always, and the note it gave below it, each without
// control and text-direction characters; empty when the manager itself asks.
QStringList AskerLines(const Requester& who);

// Where the prompt goes: beside the main window when it is shown (right, else left, else below, else
// above, where the screen has room), else the centre of the screen; always inside the screen.
QPoint PromptPosition(QSize prompt, const QRect& mainWindow, const QRect& screen);

// Prompts by ticket. OpenPrompt returns at once; the window is made later on the main thread unless
// the ticket was closed first. ClosePrompt returns at once too; the window goes on the main thread
// before anything handed to it later.
uint64_t OpenPromptWindow(int mode, const Requester& who = Requester::None());
void ClosePromptWindow(uint64_t ticket);
// The open prompt windows (main thread only), for tests and screenshots.
std::vector<CKeyInputDlg*> OpenPromptWindows();

}  // namespace qx::app
