// Registering, stopping and listing perches.
#pragma once

namespace checks {

void native_setup();
void native_stop_all();
void native_stop_nonexistent();
void native_list_empty();

}  // namespace checks
