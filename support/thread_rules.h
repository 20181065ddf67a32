#pragma once
// The rule that keeps the manager from hanging between its window thread and the threads that talk
// to the keys:
//   - the window thread never waits for a card mutex;
//   - no thread that holds a card mutex hands work to the window thread and waits for it, or waits
//     for a person, except while the key itself is busy at its keypad.
// The lock order stays: the key list first, a card mutex second.
//
// Every card-mutex wait and every blocking hand-off to the window thread reports here. In a test
// build (QXUKEY_TEST_BUILD) a broken rule ends the process at once with both places on standard
// error; otherwise it is written as a trace line and the program goes on.
#include "base/source_place.h"

namespace qx::threads {

// The calling thread runs the customer's windows (in the manager without windows: its event loop).
void MarkWindowThread(qx::SourcePlace where = qx::SourcePlace::current());
// No thread is the window thread any more.
void ClearWindowThread();
bool OnWindowThread();

// Before the calling thread waits for the card mutex identified by mutex.
void BeforeCardMutexWait(const void* mutex, qx::SourcePlace where = qx::SourcePlace::current());
// The calling thread took, or let go, one acquisition of that card mutex.
void CardMutexTaken(const void* mutex, qx::SourcePlace where);
void CardMutexReleased(const void* mutex);
// Whether the calling thread holds any card mutex now.
bool HoldsCardMutex();

// Before the calling thread hands work to the window thread and waits until it is done (which may
// be until a person has answered a dialog).
void BeforeWindowHandOff(qx::SourcePlace where = qx::SourcePlace::current());

// While the key is busy at its keypad (PIN entry, PIN change, a transaction's buttons); the holder
// of the key's card mutex may wait for the customer inside it.
class KeypadWait {
 public:
  KeypadWait();
  ~KeypadWait();
  KeypadWait(const KeypadWait&) = delete;
  KeypadWait& operator=(const KeypadWait&) = delete;
};

}  // namespace qx::threads
