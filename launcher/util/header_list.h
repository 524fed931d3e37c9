// Header fields of an HTTP message, as the outbound client reads them and the local server
// writes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace palvorn {

// Header fields in their order; names keep the case the peer sent or the writer chose.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace palvorn
