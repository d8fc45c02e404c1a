/*
 * Holds at most one episode under a mutex and uses pointer identity as the token: Update and Clear
 * compare the caller's pointer with the stored one, so the holder of an outdated episode cannot
 * touch its successor.
 */
#include "desktop/recovery/removed_service.h"

namespace tavro::desktop {

std::shared_ptr<const RemovedServiceEpisode> RemovedServiceEpisodes::Current() const {
  std::lock_guard lock(mu_);
  return episode_;
}

std::shared_ptr<const RemovedServiceEpisode> RemovedServiceEpisodes::Remember(uint64_t epoch, uint64_t generation,
                                                                              const ActiveConnection& connection) {
  auto e = std::make_shared<RemovedServiceEpisode>();
  e->connection = connection;
  e->epoch = epoch;
  e->generation = generation;
  std::lock_guard lock(mu_);
  episode_ = e;
  return e;
}

bool RemovedServiceEpisodes::Update(const std::shared_ptr<const RemovedServiceEpisode>& episode,
                                    const std::function<void(RemovedServiceState&)>& change) {
  std::lock_guard lock(mu_);
  if (!episode || episode_.get() != episode.get()) return false;
  // Runs with mu_ held, so change must not call back into this object: the mutex is not recursive.
  if (change) change(episode_->state);
  return true;
}

bool RemovedServiceEpisodes::Clear(const std::shared_ptr<const RemovedServiceEpisode>& episode) {
  std::lock_guard lock(mu_);
  // With nothing stored, any argument gives true.
  if (episode && episode_ && episode_.get() != episode.get()) return false;
  if (!episode || episode_.get() == episode.get()) episode_.reset();
  return true;
}

}  // namespace tavro::desktop
