// The event loop's wait on macOS: poll(2) through PollSet (poll_set_posix.cpp), which the Linux
// build compiles and tests too.
#include "launcher/platform/event_loop.h"
#include "launcher/platform/poll_set.h"

namespace palvorn::platform {

struct EventPoller::State {
  PollSet set;
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {}
EventPoller::~EventPoller() = default;
void EventPoller::add(NativeSocket socket, unsigned interest) { state_->set.add(socket, interest); }
void EventPoller::modify(NativeSocket socket, unsigned interest) {
  state_->set.modify(socket, interest);
}
void EventPoller::remove(NativeSocket socket) { state_->set.remove(socket); }
void EventPoller::wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready) {
  state_->set.wait(timeout_ms, ready);
}
void EventPoller::wake() { state_->set.wake(); }

}  // namespace palvorn::platform
