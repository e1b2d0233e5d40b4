// A message reaching a poll: directly while the poll waits, and from the spool when no poll was waiting.
#pragma once

namespace checks {

void native_poll_and_deliver();
void native_spool_fallback();

}  // namespace checks
