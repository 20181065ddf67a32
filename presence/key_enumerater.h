#pragma once
// A fresh key enumerator for each scan, so that every scan starts from an empty list.
#include "transport/ukey_info.h"

// A new CHidEnumerater, or nullptr when memory is exhausted. The caller runs one scan with it and
// deletes it.
CUKeyEnumerater* CreateKeyEnumerater();
