// How much harm a tool call can do, from only reading to critical: the mark every tool declares,
// that approvals store and that decides whether a call waits for the user.
#pragma once

#include "core/enum_text.hpp"

namespace kestrune::domain {

enum class RiskLevel { ReadOnly, Low, Medium, High, Critical };
KESTRUNE_ENUM_TEXTS(RiskLevel, kRiskLevels, parse_risk_level, "read_only", "low", "medium", "high", "critical")

}  // namespace kestrune::domain
