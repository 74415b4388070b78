// The local-model commands of the models screen: the hardware profile, the memory estimate, the
// catalogue, the installed models, their launch parameters and the activity list.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_local_models(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
