// A model's log as the screen shows it, and the deletion of an installed model: whether it may go
// now (no server serves it, no download of it runs) and the removal of its file and record.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

inline constexpr std::string_view kInvalidModelIdText = "invalid model id";
inline constexpr std::string_view kModelBusyText =
    "model is busy: stop the endpoint and finish downloads before deleting";

// The entries of the model's log in file order: a missing file gives none, lines end at LF with
// an optional CR before it, lines that do not read as an entry are skipped. A model id that is not
// one plain file name ("", ".", "..", a "/" or a NUL) is refused.
core::Result<std::vector<ModelLogEntry>> read_model_log(LocalModelManager& manager, std::string_view model_id);

// False while the server serves the model or a download of it (any quantization) runs.
bool can_delete_model(LocalModelManager& manager, std::string_view model_id);

// Removes the first installed record of the model and its file (when present) and writes the
// shortened list; a model that is not installed changes nothing. Logs, stored parameters, partial
// files and activity records stay.
core::Status delete_local_model(LocalModelManager& manager, std::string_view model_id);

}  // namespace kestrune::local_models
