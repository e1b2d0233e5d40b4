// A deferred send queues its message without waking an idle poll; a normal send wakes it and drains both.
#pragma once

namespace checks {

void deferred_send_does_not_wake_idle_poll();

}  // namespace checks
