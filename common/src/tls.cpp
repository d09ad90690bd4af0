// TLS record content types.
#include "velmora/tls.hpp"

namespace velmora {

std::string_view content_type_name(ContentType type) noexcept {
    switch (type) {
        case ContentType::ChangeCipherSpec:
            return "ChangeCipherSpec";
        case ContentType::Alert:
            return "Alert";
        case ContentType::Handshake:
            return "Handshake";
        case ContentType::ApplicationData:
            return "ApplicationData";
    }
    // Reached for any value matching none of the four cases; the switch has no default, so
    // unlisted values fall through to this return.
    return "Unknown";
}

}  // namespace velmora
