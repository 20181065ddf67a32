#include "keys/key_services.h"

namespace qx {

IUi* CKeyServices::SetUi(IUi* ui) {
  IUi* previous = ui_.exchange(ui ? ui : &headless_, std::memory_order_acq_rel);
  return previous == &headless_ ? nullptr : previous;
}

ICertHooks* CKeyServices::SetCertHooks(ICertHooks* hooks) {
  ICertHooks* previous = hooks_.exchange(hooks ? hooks : &noHooks_, std::memory_order_acq_rel);
  return previous == &noHooks_ ? nullptr : previous;
}

}  // namespace qx
