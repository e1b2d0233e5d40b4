// Answering a received message with reply.
#pragma once

namespace checks {

void native_reply();
void native_reply_without_my_id_resolution_error();

}  // namespace checks
