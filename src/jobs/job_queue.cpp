/*
 * Passes jobs from enqueue through a deque to take, which hands each one out as a Claim whose
 * destructor calls release to free the job's item. An item stays in busy_ from take until then,
 * which keeps two of its jobs from running at once. One mutex guards the deque, the counts per
 * item and the busy map, and takers sleep on one condition variable. A claim points back to the
 * queue without owning it, so the queue must outlive its claims.
 */
#include "jobs/job_queue.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

std::string itemKey(std::string_view repoFullName, std::int64_t number) {
  // Gitea treats owner and repository names without regard to letter case.
  return asciiLower(std::string(repoFullName)) + "#" + std::to_string(number);
}

std::string jobItem(const Job& job) {
  return itemKey(job.Event.Repository.FullName, job.Trigger.Number);
}

JobQueue::Claim::Claim(JobQueue* queue, Job job, std::string item, std::shared_ptr<JobStop> stop)
    : queue_(queue), job_(std::move(job)), item_(std::move(item)), stop_(std::move(stop)) {}

// Nulling the source's pointer leaves one claim to release the item; otherwise the moved-from
// claim's destructor would free it while its job still runs.
JobQueue::Claim::Claim(Claim&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      job_(std::move(other.job_)),
      item_(std::move(other.item_)),
      stop_(std::move(other.stop_)) {}

JobQueue::Claim::~Claim() {
  if (queue_) queue_->release(item_);
}

std::string queueFullLine(const Job& job, std::size_t itemWaiting) {
  const std::string repo = escapeControls(job.Event.Repository.FullName);
  std::string line = "[queue] FULL \u2014 dropping " + escapeControls(job.EventType) + " on " + repo;
  if (itemWaiting != 0)
    line += ": " + std::to_string(itemWaiting) + " jobs already waiting on " + repo + "#" +
            std::to_string(job.Trigger.Number);
  return line;
}

Admission JobQueue::enqueue(Job job) {
  Admission refused;
  {
    std::string item = jobItem(job);
    std::lock_guard<std::mutex> lock(mu_);
    const auto held = waitingByItem_.find(item);
    const std::size_t itemWaiting = held == waitingByItem_.end() ? 0 : held->second;
    // The whole queue's bound is tested first: at 128 waiting jobs itemFull stays false even if
    // the item also has 8.
    if (queue_.size() >= kCapacity) {
      refused.waiting = queue_.size();
    } else if (itemWaiting >= kItemCapacity) {
      refused.waiting = itemWaiting;
      refused.itemFull = true;
    } else {
      waitingByItem_[item]++;
      job.Queued = std::chrono::system_clock::now();
      const auto queued = job.Queued;
      queue_.push_back(Entry{std::move(item), std::move(job), queued});
      changed_.notify_all();
      return Admission{.queued = true};
    }
  }
  // Logged after the lock is gone, so writing the line holds up no worker. The job is still whole
  // here, as only the accepting branch moves it.
  logLine(queueFullLine(job, refused.itemFull ? refused.waiting : 0));
  return refused;
}

std::optional<JobQueue::Claim> JobQueue::take() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = queue_.end();
  changed_.wait(lock, [&] {
    // With A#1 busy and A#1, B#2 waiting, this picks B#2. The search runs anew at each wake, since
    // changes to the deque invalidate iterators.
    next =
        std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return !busy_.contains(e.item); });
    return closed_ || next != queue_.end();
  });
  if (closed_) return std::nullopt;
  Entry entry = std::move(*next);
  queue_.erase(next);
  if (auto held = waitingByItem_.find(entry.item); held != waitingByItem_.end() && --held->second == 0)
    waitingByItem_.erase(held);
  auto stop = std::make_shared<JobStop>(entry.job.JournalID, std::chrono::steady_clock::now());
  // Asked for before the claim exists, so the worker finds the stop already requested.
  if (!entry.stoppedBy.empty()) stop->request(entry.stoppedBy);
  busy_.emplace(entry.item, Running{stop, entry.job.Trigger.Reason});
  return Claim(this, std::move(entry.job), std::move(entry.item), std::move(stop));
}

void JobQueue::release(const std::string& item) {
  std::lock_guard<std::mutex> lock(mu_);
  busy_.erase(item);
  changed_.notify_all();
}

void JobQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t JobQueue::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::optional<std::size_t> JobQueue::jobsAhead(const std::function<bool(const Job& job)>& is,
                                               std::size_t workers) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return is(e.job); });
  if (at == queue_.end()) return std::nullopt;
  // With 4 workers, 2 jobs before and 3 running give 5. With 1 before and 1 running a worker is
  // left over, so the running job counts only if it holds the same item: 2, else 1.
  const std::size_t before = static_cast<std::size_t>(at - queue_.begin());
  const std::size_t running = busy_.size();
  if (before + running >= workers) return before + running;
  return before + (busy_.contains(at->item) ? 1 : 0);
}

void JobQueue::visitWaiting(
    const std::function<void(const Job& job, std::chrono::system_clock::time_point queued)>& visit) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : queue_) visit(e.job, e.queued);
}

JobQueue::ItemStop JobQueue::stopItem(const std::string& item, const std::string& keptBy) {
  std::lock_guard<std::mutex> lock(mu_);
  ItemStop found;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->item != item) {
      ++it;
      continue;
    }
    if (!keptBy.empty()) {
      // An entry already marked keeps its first login and is not reported again.
      if (it->stoppedBy.empty()) {
        it->stoppedBy = keptBy;
        found.waiting.push_back(it->job);
      }
      ++it;
      continue;
    }
    found.waiting.push_back(std::move(it->job));
    it = queue_.erase(it);
  }
  // Kept jobs still count towards the item's share until take removes them.
  if (keptBy.empty()) waitingByItem_.erase(item);
  if (auto running = busy_.find(item); running != busy_.end()) found.running = running->second.stop;
  if (!found.waiting.empty()) changed_.notify_all();
  return found;
}

void JobQueue::visitRunning(const std::function<void(JobStop& stop)>& visit) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [item, running] : busy_) visit(*running.stop);
}

bool JobQueue::holds(const std::string& item, std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto running = busy_.find(item); running != busy_.end() && running->second.reason == reason)
    return true;
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const Entry& e) { return e.item == item && e.job.Trigger.Reason == reason; });
}
