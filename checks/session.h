// Resuming and cleaning up assistant sessions.
#pragma once

namespace checks {

void native_session_resume_empty();
void native_cleanup_session_empty();
void native_session_resume_skip_worker();

}  // namespace checks
