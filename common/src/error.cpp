// The error value's chain of causes.
#include "velmora/error.hpp"

namespace velmora {

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
    return out;
}

}  // namespace velmora
