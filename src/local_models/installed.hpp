// The installed models ("manifest.json") with their files checked afresh, and the launch
// parameters of a model: stored ones ("parameters.json"), else those recorded with its download,
// else the catalogue's, else the built-in defaults.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

// The manifest's records in its order, each with stored parameters put in, its file's present size
// and a status worked out now: "missing" when the file cannot be inspected, "verified" without a
// recorded digest or when the file's digest equals it exactly (case included), else "corrupt".
// Nothing is written. Fails with the reader's text for an invalid manifest or parameters file.
core::Result<std::vector<InstalledModel>> load_installed_models(LocalModelManager& manager);

// The stored parameters of the model, else the first installed record's, else the catalogue
// default with the entry's first quantization, else the built-in default.
core::Result<ModelParameters> resolve_launch_config(LocalModelManager& manager, std::string_view model_id);

// Stores the parameters under the model id (other models' entries stay; a file that does not
// read is never overwritten), then answers the memory estimate for them ("model not found" for an
// id outside the catalogue, after the parameters were stored).
core::Result<MemoryEstimate> set_model_parameters(LocalModelManager& manager, std::string_view model_id,
                                                  const ModelParameters& parameters);

}  // namespace kestrune::local_models
