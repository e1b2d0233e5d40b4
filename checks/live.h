// The live commands and reboot: clean argument parsing and the caller's perch resolution.
#pragma once

namespace checks {

void native_live_commune_with_explicit_id();
void native_live_commune_without_self_id_resolution_error();
void native_live_psyche_download_without_self_id_resolution_error();
void native_live_signoff_with_true_as_first_arg();
void native_reboot_without_id_resolution_error();

}  // namespace checks
