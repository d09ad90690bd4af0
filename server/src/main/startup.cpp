// Placeholder until the start-up sequence lands.
#include "main/startup.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_startup(Args) { co_return Status{}; }

}  // namespace velmora
