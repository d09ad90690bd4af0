// Process entry of velmora-server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "main/run_server.hpp"

namespace {

// Before anything else: a write to a closed socket or pipe must fail with
// EPIPE rather than kill the process, and descriptors 0 to 2 must exist so
// that nothing opened later (a socket, the TUN device) lands on one of them
// and receives log lines or the exit report.
void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    return velmora::process_main(argc, argv);
}
