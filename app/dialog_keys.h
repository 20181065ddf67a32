#pragma once
// The customer's windows act only through their buttons: these keys do nothing in them.
#include <QKeyEvent>

namespace qx::app {

// Escape and F1 always; Return and Enter as well where no default button may fire.
inline bool IsInertKey(const QKeyEvent* e, bool enterToo) {
  switch (e->key()) {
    case Qt::Key_Escape:
    case Qt::Key_F1:
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return enterToo;
    default:
      return false;
  }
}

}  // namespace qx::app
