#include "auth/signin_gate.h"

namespace tovisk::auth {

void SigninGate::started() {
  std::lock_guard lock(mutex_);
  started_ = clock_.now();
}

bool SigninGate::take_pending() {
  std::lock_guard lock(mutex_);
  const bool pending = started_ && clock_.now() - *started_ <= kPendingFor;
  started_.reset();
  return pending;
}

}  // namespace tovisk::auth
