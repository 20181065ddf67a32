#pragma once
// Test builds only: a system test drives the windowed manager from another process through the
// folder named by QXUKEY_TEST_CONTROL.
//   - Every dialog that needs an answer adds a line to <folder>/shown: its object name, a tab, and its
//     message with each line break written as \n. It then stays open, serving the window's events,
//     until <folder>/<object name>.answer appears: "ok" or "cancel" on its first line and the text to
//     type on its second. The file is taken away when read.
//   - A file <folder>/click holding a button's number (and, after a blank, the position of the key
//     item to select first) clicks that button of the main window; the file is taken away.
// Files are to be made elsewhere and renamed into place, so that none is read half written.
namespace qx::app {

class QXUKeyManagerDlg;

// Starts the control for the main window when this is a test build and the variable names a folder;
// false otherwise.
bool StartTestControl(QXUKeyManagerDlg& dlg);

}  // namespace qx::app
