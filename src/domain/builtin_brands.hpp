// The provider brands that ship with the executable: id, display name, default protocol and the
// raw icon markup linked in from brands/*.svg (the store sanitises each icon when it seeds them).
#pragma once

#include <span>
#include <string_view>

#include "domain/provider.hpp"

namespace kestrune::domain {

// One entry of the built-in catalogue; the icon is the raw markup linked into the executable.
struct BuiltinBrand {
    std::string_view id;
    std::string_view display_name;
    ProviderProtocol default_protocol;
    std::string_view icon_svg;
};

// The sixteen built-in brands in seeding order ("generic" last).
std::span<const BuiltinBrand> builtin_brands();

}  // namespace kestrune::domain
