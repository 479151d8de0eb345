// The bound on decodes running at once.
#include "imaging/imaging.h"

namespace tessarune::imaging {

const Error ErrBusy("imaging: too many pictures are being decoded");

DecodeSlots::Held::~Held() {
  if (owner_ != nullptr) owner_->release();
}

Result<DecodeSlots::Held> DecodeSlots::acquire(const Context& ctx) {
  // Registered before the lock is taken: it runs at once when ctx has already ended.
  const DoneRegistration woken = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  freed_.wait_for(lock, max_wait_, [&] { return free_ > 0 || ctx.done(); });
  if (free_ > 0) {
    --free_;
    return Held(this);
  }
  if (ctx.done()) return fail(context_error(ctx));
  return fail(ErrBusy);
}

void DecodeSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_all();
}

}  // namespace tessarune::imaging
