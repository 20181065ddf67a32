#pragma once
// Which key or certificate a command of the main window acts on.
#include <QString>
#include <memory>

#include "keys/key_context.h"
#include "base/status.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace qx::app {

// Item data of the tree: key items carry their context, certificate items their key spec.
inline constexpr int kContextRole = Qt::UserRole;
inline constexpr int kKeySpecRole = Qt::UserRole + 1;

std::shared_ptr<CKeyContext> ItemContext(const QTreeWidgetItem* item);

// The item a key command acts on; nullptr when the customer must choose a key first. The item may be
// the root (a selected key without children), which has no context.
QTreeWidgetItem* ChooseKeyItem(QTreeWidget& tree);
// The key item of ctx in the tree now, or nullptr when the key is not shown (any more).
QTreeWidgetItem* FindKeyItem(QTreeWidget& tree, const CKeyContext* ctx);
// The certificate item the view command acts on; nullptr when the customer must choose one first.
QTreeWidgetItem* ChooseCertItem(QTreeWidget& tree);

}  // namespace qx::app
