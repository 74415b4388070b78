// Capability probe commands: which probes exist (list_model_probe_profiles) and probing a model
// with one or two of them (probe_model_capabilities).
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_capability_probes(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
