#include "rt/task_set.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include <list>

namespace vornalith::rt {

void detail::TaskCore::abort(const std::shared_ptr<TaskCore>& core) {
  boost::asio::post(core->strand_,
                    [core] { core->signal_.emit(boost::asio::cancellation_type::terminal); });
}

struct TaskSet::State {
  explicit State(FailureHandler on_failure) : on_failure(std::move(on_failure)) {}

  std::mutex mutex;
  void after_cancel(detail::Wakeups&) {}

  FailureHandler on_failure;
  std::list<std::shared_ptr<detail::TaskCore>> tasks;
  detail::WaitList joiners;
};

TaskSet::TaskSet(boost::asio::any_io_executor executor, FailureHandler on_failure)
    : executor_(std::move(executor)), state_(std::make_shared<State>(std::move(on_failure))) {}

TaskSet::~TaskSet() {
  abort_all();
}

void TaskSet::spawn(boost::asio::awaitable<void> task) {
  spawn(executor_, std::move(task));
}

void TaskSet::spawn(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task) {
  auto core = std::make_shared<detail::TaskCore>(executor);
  std::list<std::shared_ptr<detail::TaskCore>>::iterator entry;
  {
    std::lock_guard lock(state_->mutex);
    entry = state_->tasks.insert(state_->tasks.end(), core);
  }
  boost::asio::co_spawn(
      core->strand(), std::move(task),
      boost::asio::bind_cancellation_slot(
          core->slot(), [state = state_, core, entry](std::exception_ptr failure) {
            if (failure && !is_cancellation(failure)) state->on_failure(failure);
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            state->tasks.erase(entry);
            if (state->tasks.empty()) {
              while (!state->joiners.empty()) {
                detail::resolve(state->joiners.pop_front(), true, wakeups);
              }
            }
          }));
}

void TaskSet::abort_all() {
  std::lock_guard lock(state_->mutex);
  for (const auto& core : state_->tasks)
    detail::TaskCore::abort(core);
}

boost::asio::awaitable<void> TaskSet::join_all() {
  co_await detail::suspend<bool>(state_, [state = state_.get()](auto w, detail::Wakeups& wakeups) {
    if (state->tasks.empty()) {
      detail::resolve(std::move(w), true, wakeups);
    } else {
      state->joiners.push_back(std::move(w));
    }
  });
}

boost::asio::awaitable<void> TaskSet::shutdown() {
  abort_all();
  co_await join_all();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace vornalith::rt
