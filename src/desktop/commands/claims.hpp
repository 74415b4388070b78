// File claim commands on the one claim registry the turn engine also uses: file_claim,
// file_release, file_release_all, file_claimed_files and file_conflicts. Thread ids are any text.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_claims(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
