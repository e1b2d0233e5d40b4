// Handing a message to a perch with deliver and send.
#pragma once

namespace checks {

void native_deliver();
void native_deliver_no_target();
void native_deliver_with_both_args_backward_compat();
void native_deliver_without_from_arg_resolution_error();
void native_send_without_from_resolution_error();

}  // namespace checks
