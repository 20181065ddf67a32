#include "presence/key_enumerater.h"

#include <new>

#include "transport/hid_enumerater.h"

CUKeyEnumerater* CreateKeyEnumerater() { return new (std::nothrow) CHidEnumerater(); }
